#!/usr/bin/env bash
# scripts/check-links on a small tree of pages: every broken link named once with its line,
# nothing said of the links that resolve, of links in code, or of other sites' pages.
#   check_links_test.sh PYTHON CHECK-LINKS
set -uo pipefail
python=$1 check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir -p docs sub
touch picture.png
cat >README.md <<'PAGE'
# kvrdx7 — a module

## Hear it

## Hear it

See [a page](docs/page.md), [its section](docs/page.md#your-own-hrtf-sofa-files),
[the repeat](#hear-it-1), [the title](#kvrdx7--a-module), ![a picture](picture.png),
[a folder](sub) and [elsewhere](https://example.org/missing.md#none).
[a link whose text runs
over a line](docs/gone.md).

```sh
echo "[in code](not/there.md)"
```

`[inline code](nor/here.md)` and [no such anchor](#hear-it-2).
[into a picture](picture.png#top) [missing](docs/missing.md) [wrong
anchor](docs/page.md#sofa-files)

[reference]: docs/absent.md
PAGE
cat >docs/page.md <<'PAGE'
# A page

## Your own HRTF: SOFA files

Back to [the top](../README.md#hear-it) and [a picture](../picture.png), not [this](picture.png).
PAGE
"$python" "$check" README.md docs/page.md >out.txt 2>err.txt
status=$?
cat >want.txt <<'WANT'
README.md:11: docs/gone.md: no such file
README.md:17: #hear-it-2: README.md has no heading #hear-it-2
README.md:18: picture.png#top: an anchor into a file that is not Markdown
README.md:18: docs/missing.md: no such file
README.md:19: docs/page.md#sofa-files: docs/page.md has no heading #sofa-files
README.md:21: docs/absent.md: no such file
docs/page.md:5: picture.png: no such file
WANT
fail=0
[ "$status" -eq 1 ] || { echo "FAIL: exit $status, not 1"; fail=1; }
diff want.txt out.txt || { echo "FAIL: the broken links named differ (- wanted, + said)"; fail=1; }
grep -qF 'check-links: 7 broken link(s)' err.txt || { echo "FAIL: stderr: $(cat err.txt)"; fail=1; }
# A tree whose links all resolve passes, saying nothing.
"$python" "$check" docs/page.md >/dev/null 2>&1 && { echo "FAIL: docs/page.md's broken link passed"; fail=1; }
sed -i 's/, not \[this\](picture.png)//' docs/page.md
"$python" "$check" docs/page.md >out.txt 2>&1 || { echo "FAIL: a page with good links: $(cat out.txt)"; fail=1; }
[ ! -s out.txt ] || { echo "FAIL: said of good links: $(cat out.txt)"; fail=1; }
exit $fail
