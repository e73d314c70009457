// Linked into the robot only in an AddressSanitizer build. Debian's Fast DDS 2.9 deletes its
// RTPSReader through a type of another size when an endpoint goes (new-delete-type-mismatch
// inside libfastrtps, not in our code): that one check is off for this test peer; every other
// holds. ASAN_OPTIONS, which the tests set, still adds to these.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
