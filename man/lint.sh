#!/usr/bin/env bash
# Lints the manual pages with mandoc and groff: any warning fails.
set -euo pipefail
cd "$(dirname "$0")"

needed=(mandoc groff-base man-db)
bash ../tests/deps.sh "${needed[@]}"

status=0
for page in *.[1-8]; do
  out=$(mandoc -T lint -W warning "$page" 2>&1; groff -wall -man -z "$page" 2>&1;
        MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$out" ]; then
    echo "$page:"; echo "$out"; status=1
  else
    echo "ok: $page"
  fi
done
exit $status
