#!/usr/bin/env bash
# Lints the manual pages with mandoc and groff: any warning fails.
set -euo pipefail
cd "$(dirname "$0")"

needed=(mandoc groff-base man-db)
missing=()
for package in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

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
