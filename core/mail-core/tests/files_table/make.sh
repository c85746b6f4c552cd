#!/bin/sh
# Made once by hand with LibreOffice Calc 7.4 (Debian 12's libreoffice-calc-nogui), which is no
# build dependency: the results are committed beside their source.
set -e
cd "$(dirname "$0")"
soffice --headless --convert-to ods book.fods
soffice --headless --convert-to xlsx book.fods
