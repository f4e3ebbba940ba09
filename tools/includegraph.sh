#!/bin/sh
# Prints which folder includes from which, and fails when two folders include
# each other: the folders must stay a one-way library graph.
cd "$(dirname "$0")/.." || exit 2
edges=$(git ls-files '*/*.cpp' '*/*.h' | grep -v -E '^(tests|bench|tools)/' | while read -r f; do
    from=${f%%/*}
    sed -n 's/^#include "\([a-z]*\)\/.*/\1/p' "$f" | grep -v -x "$from" | sed "s/^/$from /"
done | sort -u)
echo "$edges"
echo "$edges" | while read -r a b; do
    if echo "$edges" | grep -q -x "$b $a"; then
        echo "includegraph: $a and $b include each other" >&2
        exit 1
    fi
done
