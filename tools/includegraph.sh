#!/bin/sh
# Prints which folder includes from which, and fails when a folder includes
# from one ranked above it: the library folders, lowest first, as the
# README's layout lists them. A folder of sources missing from the list fails
# too, so a new one is given its place.
cd "$(dirname "$0")/.." || exit 2
RANKS="shared platform ui app link print desk history admin server"

rank() {
    n=0
    for r in $RANKS; do
        n=$((n + 1))
        if [ "$r" = "$1" ]; then
            echo "$n"
            return
        fi
    done
    echo 0
}

edges=$(git ls-files '*/*.cpp' '*/*.h' | grep -v -E '^(tests|bench|tools)/' | while read -r f; do
    from=${f%%/*}
    sed -n 's/^#include "\([a-z]*\)\/.*/\1/p' "$f" | grep -v -x "$from" | sed "s/^/$from /"
done | sort -u)
folders=$(git ls-files '*/*.cpp' '*/*.h' | grep -v -E '^(tests|bench|tools)/' | sed 's,/.*,,' | sort -u)
echo "$edges"
status=0
for f in $folders; do
    if [ "$(rank "$f")" = 0 ]; then
        echo "includegraph: $f is not in the rank list ($RANKS)" >&2
        status=1
    fi
done
# A here-document, not a pipe: the loop runs in this shell and can set status.
while read -r a b; do
    [ -n "$a" ] || continue
    ra=$(rank "$a")
    rb=$(rank "$b")
    [ "$ra" != 0 ] || continue # reported above
    if [ "$rb" = 0 ] || [ "$rb" -gt "$ra" ]; then
        echo "includegraph: $a includes from $b, which ranks above it ($RANKS)" >&2
        status=1
    fi
done <<LIST
$edges
LIST
exit $status
