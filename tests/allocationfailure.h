#pragma once

// Makes allocation fail in the test program that links allocationfailure.cpp,
// which replaces operator new: armed on a thread, the Nth allocation that
// thread makes from then on, in code of this executable (the program's
// libraries are linked in; Qt's shared libraries are not), throws
// std::bad_alloc, once. Qt's own allocations are left alone: what Qt does
// when they fail is Qt's affair, not that of the program's guards.
namespace AllocationFailure {

// Arms the calling thread; 0 disarms it.
void failNth(int n);
// How many armed failures have struck so far, on any thread.
int struck();

} // namespace AllocationFailure
