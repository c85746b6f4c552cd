#!/bin/sh
# The demo mailbox's files through the engine driver, against kw-fake-service: signIn, then
# filesList, filesTable of the demo CSV and XLSX, and filesOpen, in one run.
#   files_test.sh KW_ENGINE_CLI KW_FAKE_SERVICE
set -eu
cli=$1
fake=$2
. "$(dirname "$0")/demo_fake.sh"

csv=d3f11e00-0000-4000-8000-000000000001
xlsx=d3f11e00-0000-4000-8000-000000000002
out=$(printf '%s\n' \
  '{"method":"signIn","args":{"address":"demo@kestrelwing.test","password":"demo-password"}}' \
  '{"method":"filesOpen","args":{"accountId":"mb-demo","partId":"'$csv'"}}' \
  '{"method":"filesList","args":{"accountId":"mb-demo","q":"invoice.pdf","limit":5}}' \
  '{"method":"filesTable","args":{"accountId":"mb-demo","partId":"'$csv'"}}' \
  '{"method":"filesTable","args":{"accountId":"mb-demo","partId":"'$xlsx'","filename":"stock.xlsx"}}' \
  '{"method":"filesList","args":{"accountId":"mb-demo","kind":"Spreadsheet"}}' |
  "$cli" --data-dir "$dir/data" --key "$key" --api-base "$base" -)
echo "$out"
line() { echo "$out" | sed -n "$1p"; }
fail() { echo "$1"; exit 1; }
case $(line 1) in *'"state":"active"'*) ;; *) fail "signIn failed" ;; esac
case $(line 2) in '{"contentType":"text/csv","filename":"takings.csv","path":"'*'/files-cache/mb-demo/'$csv'/payload/takings.csv","sizeBytes":'*'}') ;;
  *) fail "filesOpen does not give the cached file" ;; esac
path=$(line 2 | sed 's/.*"path":"\([^"]*\)".*/\1/')
case $(cat "$path") in 'Week;Takings;Volunteers'*) ;; *) fail "the cached file holds the wrong bytes" ;; esac
case $(line 3) in '{"attachable":true,"data":[{'*'"file":{'*'"filename":"invoice.pdf.exe"'*'"page":{"cursor":null,"hasMore":false}}') ;;
  *) fail "filesList does not show the flagged invoice with its note" ;; esac
case $(line 4) in '{"moreSheets":false,"sheets":[{"name":"","rows":[["Week","Takings","Volunteers"],["1","412,50","6"]'*) ;;
  *) fail "filesTable does not read the semicolons of the CSV" ;; esac
case $(line 5) in '{"moreSheets":false,"sheets":[{"name":"Orders",'*'{"name":"Hidden",'*) ;;
  *) fail "filesTable does not give the two sheets of the workbook" ;; esac
case $(line 6) in '{"code":"bad_argument"'*'"message":"kind: one of all, image, pdf, document, spreadsheet, video, audio, text, other"'*) ;;
  *) fail "filesList takes a kind that is not one" ;; esac
