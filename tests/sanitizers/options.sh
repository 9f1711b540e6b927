# Sourced by scripts/test --sanitize: how the sanitizer runtimes report, and what they skip.
# A report fails the test that made it (non-zero exit), so ctest lists it.
_san_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_odr_violation=0:strict_string_checks=0:fast_unwind_on_malloc=0
export LSAN_OPTIONS=suppressions=$_san_dir/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$_san_dir/ubsan.supp
export TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:suppressions=$_san_dir/tsan.supp:print_suppressions=0
unset _san_dir
