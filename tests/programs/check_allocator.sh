#!/usr/bin/env bash
# The optimized programs use mimalloc as the process allocator; sanitizer builds must not
# (the sanitizers bring their own). $1 is this build's program directory; the optimized
# build's directory comes in CORVANE_RELEASE_DIR.
set -u
this_dir=$1
status=0
for p in gateway keldrun tollwen; do
  if [ -x "$this_dir/$p" ] && readelf -d "$this_dir/$p" | grep -q 'libmimalloc'; then
    if grep -q 'CORVANE_SANITIZE:BOOL=ON' "$this_dir/../../CMakeCache.txt" 2>/dev/null; then
      echo "FAIL: sanitizer build of $p links mimalloc"; status=1
    fi
  fi
done
if [ -z "${CORVANE_RELEASE_DIR:-}" ]; then
  echo "CORVANE_RELEASE_DIR not set: optimized programs not checked"
  [ $status -eq 0 ] && exit 77
  exit $status
fi
for p in gateway keldrun tollwen; do
  bin="$CORVANE_RELEASE_DIR/extension/bin/$p"
  if [ ! -x "$bin" ]; then echo "FAIL: $bin missing"; status=1; continue; fi
  if ! readelf -d "$bin" | grep -q 'NEEDED.*libmimalloc'; then
    echo "FAIL: $p does not link mimalloc"; status=1; continue
  fi
  # mimalloc announces itself at process start when asked to.
  if ! MIMALLOC_VERBOSE=1 "$bin" --help 2>&1 | grep -q 'mimalloc'; then
    echo "FAIL: $p did not start with mimalloc as its allocator"; status=1; continue
  fi
  echo "ok: $p uses mimalloc"
done
exit $status
