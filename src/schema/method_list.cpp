#include "schema/method_list.h"

#include <array>

namespace corvane::schema {

std::span<const MethodInfo> methods_of(std::string_view service) {
  for (auto list : {public_methods(), internal_methods()}) {
    size_t begin = list.size();
    size_t end = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].service == service) {
        if (begin == list.size()) begin = i;
        end = i + 1;
      }
    }
    if (begin != list.size()) return list.subspan(begin, end - begin);
  }
  return {};
}

std::string method_path(const MethodInfo& m) {
  std::string p;
  p.reserve(m.service.size() + m.method.size() + 2);
  p += '/';
  p += m.service;
  p += '/';
  p += m.method;
  return p;
}

}  // namespace corvane::schema
