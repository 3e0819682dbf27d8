// Exit-time handlers of code that may live in a dlopen'ed module.
//
// `RunAtModuleExit<Handler>()` arranges, once per handler, that `Handler` runs when the module is
// unloaded or the process exits, whichever comes first, in reverse order of arrangement like any
// static destructor. Thread-safe. Use it instead of std::atexit: a sanitizer runtime intercepts
// std::atexit and keeps the handler to process exit, after dlclose has unmapped its code; a
// static object's destructor is registered against this module and runs at dlclose.
#pragma once

template <void (*Handler)()>
void RunAtModuleExit() {
  struct Runner {
    ~Runner() { Handler(); }
  };
  static const Runner runner;
  (void)runner;
}
