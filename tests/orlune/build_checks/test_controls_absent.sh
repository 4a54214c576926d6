#!/bin/sh
# The shipped program carries none of the test controls that the test binary
# has: the same symbols, looked for in both.
#   test_controls_absent.sh SHIPPED_PROGRAM TEST_PROGRAM
set -u
controls='standin::(StartRecordingCalls|RecordedCalls|InjectFailure|LimitSendBytes|StallSends|ResetTestControls|scripted::)'
in_tests=$(nm -C "$2" | grep -cE "$controls")
in_shipped=$(nm -C "$1" | grep -E "$controls")
if [ "$in_tests" -eq 0 ]; then
  echo "the test program has none of the controls: the check looks for the wrong names"
  exit 1
fi
if [ -n "$in_shipped" ]; then
  echo "the shipped program carries test controls:"
  echo "$in_shipped"
  exit 1
fi
echo "the test program has $in_tests control symbols; the shipped program none"
