#!/usr/bin/env bash
# Takes docs/page.png, the README's picture of qev serve's page: the page's
# browser test (serve_page_test) writes it when QEV_PAGE_SCREENSHOT names a
# file.  Needs a release build, QEV_ANVIL, Chromium and playwright-core (see
# the test's opening comment; .ci/run installs them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
QEV_PAGE_SCREENSHOT=$(pwd)/docs/page.png build/release/tests/serve_page_test
