// The Python that answers the PLC's Python blocks, as the program gives it
// to the core (host_options::python): plc-host links CPython on Linux and
// loads it at run time on Windows; without one, every script is answered
// with an error.
#pragma once

#include <memory>
#include <string>

// Evaluates the scripts the PLC's Python blocks send, in one namespace that
// lives as long as the evaluator. Made, used and destroyed on one thread.
class python_evaluator {
 public:
  virtual ~python_evaluator() = default;
  // The answer: str() of the value when the script is an expression; empty
  // after statements; "<type>: <message>" when it raised.
  virtual std::string evaluate(const std::string& script) = 0;
  // Runs a file into the namespace. Throws host_error when the file cannot
  // be read or raises; what it started (Python threads) runs on.
  virtual void run_file(const std::string& path) = 0;
};

class python_engine {
 public:
  virtual ~python_engine() = default;
  // Finds the interpreter, the first time: empty when there is one, else
  // why there is none (the Python blocks are then answered with an error).
  // Throws host_error when a Python the user named cannot be had.
  virtual std::string missing() { return {}; }
  // An evaluator with a new namespace; one at a time, and only when nothing
  // is missing.
  virtual std::unique_ptr<python_evaluator> make_evaluator() = 0;
  // From any thread: makes the Python code running for us (a file
  // run_file runs, or a script) raise soon, so that a stop need not
  // wait for it to finish; nothing when none runs.
  virtual void interrupt() = 0;
};
