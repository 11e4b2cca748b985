#!/usr/bin/env bash
# Prints the path of a working CPython of the version given as $1 (such as 3.13).
# Candidates are probed by running them: pyenv's shims exist for every version
# but fail unless that version is selected.
set -u
want="$1"
for candidate in "python$want" "$HOME"/.pyenv/versions/"$want"*/bin/"python$want" "/usr/bin/python$want"; do
  found=$("$candidate" -c "import sys; v='%d.%d' % sys.version_info[:2]; print(sys.executable if v == '$want' else '')" 2>/dev/null) || continue
  if [ -n "$found" ]; then
    echo "$found"
    exit 0
  fi
done
exit 1
