#!/usr/bin/env bash
# Takes docs/page.png, the README's picture of qev serve's page: the page's
# browser test (serve_page_test) writes it when QEV_PAGE_SCREENSHOT names a
# file.  Needs a release build, QEV_ANVIL, Chromium and playwright-core (see
# the test's opening comment; .ci/run installs them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
shot=$(pwd)/docs/page.png
taken=$(mktemp -d)
trap 'rm -rf "$taken"' EXIT
QEV_PAGE_SCREENSHOT=$taken/page.png build/release/tests/serve_page_test
# A test that skipped (no anvil, browser or driver) took no picture.
if ! [ -s "$taken/page.png" ]; then
    echo "no picture taken: the test skipped (see its reason above)" >&2
    exit 1
fi
mv "$taken/page.png" "$shot"
echo "wrote $shot"
