#pragma once

#include <atomic>

#include <boost/asio/execution_context.hpp>

namespace wgk {

// asio::use_service for a service a loop looks up on every request: the registry's lookup takes
// its lock and walks its list each time, so each thread keeps its last answer. An answer stays
// good while no service of the type has been destroyed since (a context at the same address
// later is another context); a service keeps it so by calling serviceGone() as it goes.
template <class Service>
class CachedService {
 public:
  static Service& of(boost::asio::execution_context& context) {
    thread_local boost::asio::execution_context* lastContext = nullptr;
    thread_local Service* last = nullptr;
    thread_local unsigned lastGeneration = 0;
    const unsigned now = generation().load(std::memory_order_acquire);
    if (&context != lastContext || now != lastGeneration) {
      last = &boost::asio::use_service<Service>(context);
      lastContext = &context;
      lastGeneration = now;
    }
    return *last;
  }

  static void serviceGone() { generation().fetch_add(1, std::memory_order_acq_rel); }

 private:
  static std::atomic<unsigned>& generation() {
    static std::atomic<unsigned> value{0};
    return value;
  }
};

// A context whose loop runs for the life of the process, its work guarded: what is kept armed
// on it between calls (a deadline timer waiting on) never holds up a run that is to end, so it
// may stay armed rather than be ended and set up again with every call.
class LongLivedLoop : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit LongLivedLoop(boost::asio::execution_context& context) : service(context) {}

  static void mark(boost::asio::execution_context& context) {
    boost::asio::use_service<LongLivedLoop>(context);
  }
  static bool marked(boost::asio::execution_context& context) {
    return boost::asio::has_service<LongLivedLoop>(context);
  }

 private:
  void shutdown() override {}
};

}  // namespace wgk
