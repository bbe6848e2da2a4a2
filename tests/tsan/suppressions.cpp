// Linked into the tests of a ThreadSanitizer build (VANTREL_TSAN). ThreadSanitizer does not see
// atomic_thread_fence, so Asio's reference counts (a release decrement, then an acquire fence
// before the delete) look like races where there are none.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::detail::ref_count_down\n";
}
