#!/bin/sh
# Builds a small table with sstdump and checks what the dump shows.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A repetitive value, so that compression pays and the block is stored compressed.
long=$(printf 'yellow%.0s' $(seq 1 40))
printf 'apple\t1\nbanana\t%s\napple\tnewer\ncherry\n' "$long" | "$tool" build "$dir/t.sst" --compression zstd >/dev/null
out=$("$tool" dump "$dir/t.sst")
for want in "43 52 56 4e 46 48 30 31" "57 fb 80 8b 24 75 47 db" "digest 0x" "matches" \
            "filter.custom.BloomFilter" "properties -> " "entries=4" "'cherry' seq=4 type=Put -> offset=0" \
            "type=7" "'apple' seq=3 type=Put => 'newer'"; do
  case "$out" in
    *"$want"*) ;;
    *) echo "missing in dump: $want"; echo "$out"; exit 1 ;;
  esac
done
# A flipped data byte shows up as a CRC mismatch and a hash mismatch.
printf '\001' | dd of="$dir/t.sst" bs=1 seek=3 conv=notrunc 2>/dev/null
if "$tool" dump "$dir/t.sst" >"$dir/out" 2>&1; then echo "corrupt table dumped without error"; exit 1; fi
grep -q "block CRC mismatch at offset 0" "$dir/out" || { cat "$dir/out"; exit 1; }
grep -q "DOES NOT MATCH" "$dir/out" || { cat "$dir/out"; exit 1; }
echo ok
