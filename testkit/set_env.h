// Sets an environment variable of the test process, or removes it (null),
// for the code under test and the programs it starts.
#pragma once

#include <cstdlib>

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}
