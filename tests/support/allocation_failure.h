// Makes the program's exception-free array allocations (new (std::nothrow)
// T[n]) fail on demand: after `skip` that succeed, the next one returns null.
#pragma once

void FailNothrowArrayAllocation(int skip);
