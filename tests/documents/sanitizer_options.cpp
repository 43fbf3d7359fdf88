// The sanitizers' defaults for the whole test program: one definition per program, since every
// suite of the library links into it.

// No single allocation may pass the largest cap of the readers (the 200 MiB RTF file): a table built
// from an inflated DIFAT would, and fails the test instead of exhausting the machine.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=208:allocator_may_return_null=0"; }
