#!/bin/sh
# Whether a run of the tests leaves files in the source tree: "before" notes
# what git sees there, "after" fails when that changed (a test that wrote
# into the tree, or a program run there with an option taken for a file
# name). Outside a git checkout it is skipped (exit status 77).
#   tree.sh before|after SOURCE_DIR STATE_FILE
mode=$1 source=$2 state=$3
if ! command -v git >/dev/null || [ ! -e "$source/.git" ]; then
  echo "not a git checkout: the tree cannot be compared"
  exit 77
fi
now=$(git -C "$source" status --porcelain=v1 --untracked-files=all) || exit 1
case $mode in
before) printf '%s\n' "$now" >"$state" ;;
after)
  if ! printf '%s\n' "$now" | diff "$state" -; then
    echo "the tests changed the source tree (above: git status before and after)"
    exit 1
  fi
  ;;
esac
