// metaop: reads one metadata operation as JSON on standard input and prints its canonical
// form on standard output (exit 0), or the decoder's error text on standard error (exit 1).
#include <iostream>
#include <iterator>
#include <string>

#include "metadata/json_codec.h"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto op = corvane::metadata::decode_metadata_op_json(input);
  if (!op.ok()) {
    std::cerr << op.status().message() << "\n";
    return 1;
  }
  auto text = corvane::metadata::encode_metadata_op_json(*op);
  if (!text.ok()) {
    std::cerr << text.status().message() << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  return 0;
}
