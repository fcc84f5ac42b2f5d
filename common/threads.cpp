/*
 * Names the calling thread and starts detached pthreads with a chosen stack size. The callable
 * travels to the new thread as a raw pointer to a heap copy, and run_body takes ownership of it
 * there.
 */
#include "common/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include "common/log.hpp"

namespace ovra {

void set_thread_name(std::string_view name) noexcept {
  char buf[16];
  // One byte is kept for the terminator; pthread_setname_np refuses a longer name outright instead
  // of cutting it.
  const std::size_t n = std::min(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

namespace {

void* run_body(void* arg) {
  // Frees the callable on every way out, including after an exception.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (const std::exception& e) {
    // Like std::thread, an escaped exception is a bug; unlike it, the
    // process is not ended for it.
    log::error("[Nuvrel] worker thread failed: {}", e.what());
  } catch (...) {
    log::error("[Nuvrel] worker thread failed");
  }
  return nullptr;
}

}  // namespace

void start_detached(std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  // Destroys the attributes on the throwing paths as well as on success.
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
  // The new thread may still run after this function returns, so the callable cannot live on this
  // stack. Until pthread_create succeeds, this pointer frees it if a throw occurs.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t tid;
  if (int rc = pthread_create(&tid, &attr, &run_body, owned.get()); rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  owned.release();  // run_body owns it now
}

}  // namespace ovra
