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

}  // namespace wgk
