/* A stand-in for python3.dll in the Windows host's tests: the stable-ABI
 * functions plc-host calls, over a tiny language instead of Python.
 *
 * Expressions: integers, 'text', names, a + - * / b, and the one call
 * __import__('_thread').get_ident(). Statements, one a line or split by
 * ';': NAME = expression, pass, while True: pass (which runs until the
 * thread's asynchronous exception comes), raise NAME('text'). Errors raise
 * SyntaxError, NameError, ZeroDivisionError and TypeError with CPython's
 * messages.
 *
 * It checks how it is used: a reference count below zero, a released
 * object used again, signal handlers asked for, a thread state restored
 * that was not saved, each end the process with a line on stderr. It has no
 * GIL: the asynchronous exception, set from another thread, is the only
 * state two threads share. Objects are never freed (a released one is only
 * marked, so that a later use shows); a test's run is short. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define API __declspec(dllexport)

enum kind { K_NONE, K_INT, K_FLOAT, K_STR, K_BYTES, K_CODE, K_DICT, K_MODULE, K_TYPE, K_EXCEPTION, K_RELEASED };

typedef struct object {
  long refs;
  int immortal;
  enum kind kind;
  long long integer;
  double real;
  char* text;            /* K_STR, K_BYTES, K_CODE's source, K_TYPE's name, K_EXCEPTION's message */
  int start;             /* K_CODE: 257 statements, 258 an expression */
  struct object* type;   /* K_EXCEPTION */
  struct object* dict;   /* K_MODULE */
  struct entry* entries; /* K_DICT */
} object;

struct entry {
  char* name;
  object* value;
  struct entry* next;
};

#define TYPE_OBJECT(name) \
  { 1, 1, K_TYPE, 0, 0, name, 0, NULL, NULL, NULL }
static object none_object = {1, 1, K_NONE, 0, 0, NULL, 0, NULL, NULL, NULL};
static object syntax_error = TYPE_OBJECT("SyntaxError");
static object name_error = TYPE_OBJECT("NameError");
static object zero_division_error = TYPE_OBJECT("ZeroDivisionError");
static object type_error = TYPE_OBJECT("TypeError");
static object keyboard_interrupt = TYPE_OBJECT("KeyboardInterrupt");
API object* PyExc_KeyboardInterrupt = &keyboard_interrupt;

static object* main_module;
static object *error_type, *error_value;
/* The asynchronous exception, set from any thread: (A1) the exception is
 * stored before (A2) the thread word that publishes it; the spinning thread
 * reads (A3) the word before (A4) the exception. Interlocked operations are
 * full barriers. */
static volatile LONG async_thread; /* the thread whose async_exception is pending, 0: none */
static object* volatile async_exception;
static int saved_state;

static void fatal(const char* what) {
  fprintf(stderr, "python3 stand-in: %s\n", what);
  fflush(stderr);
  ExitProcess(70);
}

static char* copy(const char* text, size_t length) {
  char* out = malloc(length + 1);
  memcpy(out, text, length);
  out[length] = 0;
  return out;
}

static object* new_object(enum kind kind) {
  object* o = calloc(1, sizeof(object));
  o->refs = 1;
  o->kind = kind;
  return o;
}

static object* checked(object* o, enum kind kind) {
  if (!o) fatal("null object");
  if (o->kind == K_RELEASED) fatal("an object used after its last reference was released");
  if (o->kind != kind) fatal("an object of the wrong kind");
  return o;
}

static object* new_text(enum kind kind, const char* text) {
  object* o = new_object(kind);
  o->text = copy(text, strlen(text));
  return o;
}

static object* incref(object* o) {
  ++o->refs;
  return o;
}

/* Sets the error indicator; PyErr_Fetch hands its references over. */
static void raise(object* type, const char* message) {
  object* value = new_text(K_EXCEPTION, message);
  value->type = type;
  error_type = incref(type);
  error_value = value;
}

/* ---- the language ---- */

typedef struct {
  const char* at;
  object* globals; /* null: check the syntax only */
} parser;

static void skip_blanks(parser* p) {
  while (*p->at == ' ' || *p->at == '\t') ++p->at;
}

static int take(parser* p, const char* word) {
  skip_blanks(p);
  size_t n = strlen(word);
  if (strncmp(p->at, word, n) != 0) return 0;
  p->at += n;
  return 1;
}

static size_t name_length(const char* at) {
  size_t n = 0;
  while ((at[n] >= 'a' && at[n] <= 'z') || (at[n] >= 'A' && at[n] <= 'Z') || at[n] == '_' ||
         (n > 0 && at[n] >= '0' && at[n] <= '9'))
    ++n;
  return n;
}

static struct entry* lookup(object* dict, const char* name, size_t length) {
  for (struct entry* e = checked(dict, K_DICT)->entries; e; e = e->next)
    if (strlen(e->name) == length && strncmp(e->name, name, length) == 0) return e;
  return NULL;
}

/* 'text': its characters, and 1; 0 when there is none. */
static int string_literal(parser* p, const char** text, size_t* length) {
  skip_blanks(p);
  const char* end = *p->at == '\'' ? strchr(p->at + 1, '\'') : NULL;
  if (!end) return 0;
  *text = p->at + 1;
  *length = (size_t)(end - p->at - 1);
  p->at = end + 1;
  return 1;
}

/* The parsers return 0 for a syntax error, else 1; running, they set
 * *value to the result, or to null with the error set. */
static int operand(parser* p, object** value) {
  skip_blanks(p);
  *value = NULL;
  if (take(p, "__import__('_thread').get_ident()")) {
    if (p->globals) (*value = new_object(K_INT))->integer = GetCurrentThreadId();
    return 1;
  }
  const char* text;
  size_t length;
  if (*p->at == '\'') {
    if (!string_literal(p, &text, &length)) return 0;
    if (p->globals) (*value = new_object(K_STR))->text = copy(text, length);
    return 1;
  }
  if (*p->at >= '0' && *p->at <= '9') {
    char* end;
    long long number = strtoll(p->at, &end, 10);
    p->at = end;
    if (p->globals) (*value = new_object(K_INT))->integer = number;
    return 1;
  }
  size_t n = name_length(p->at);
  if (n == 0) return 0;
  if (p->globals) {
    struct entry* e = lookup(p->globals, p->at, n);
    if (e) {
      *value = incref(e->value);
    } else {
      char message[160];
      snprintf(message, sizeof message, "name '%.*s' is not defined", (int)n, p->at);
      raise(&name_error, message);
    }
  }
  p->at += n;
  return 1;
}

static object* arithmetic(char op, object* a, object* b) {
  if (a->kind != K_INT || b->kind != K_INT) {
    raise(&type_error, "unsupported operand type(s)");
    return NULL;
  }
  if (op == '/') {
    if (b->integer == 0) {
      raise(&zero_division_error, "division by zero");
      return NULL;
    }
    object* r = new_object(K_FLOAT);
    r->real = (double)a->integer / (double)b->integer;
    return r;
  }
  object* r = new_object(K_INT);
  r->integer = op == '+' ? a->integer + b->integer : op == '-' ? a->integer - b->integer : a->integer * b->integer;
  return r;
}

API void Py_DecRef(object* o);

static int expression(parser* p, object** value) {
  object* left;
  if (!operand(p, &left)) return 0;
  skip_blanks(p);
  char op = *p->at;
  if (op != '+' && op != '-' && op != '*' && op != '/') {
    *value = left;
    return 1;
  }
  ++p->at;
  object* right = NULL;
  if (!operand(p, &right)) return 0;
  *value = left && right ? arithmetic(op, left, right) : NULL;
  Py_DecRef(left);
  Py_DecRef(right);
  return 1;
}

static int at_end_of_statement(parser* p) {
  skip_blanks(p);
  return *p->at == 0 || *p->at == '\n' || *p->at == '\r' || *p->at == ';' || *p->at == '#';
}

/* Runs until the thread's asynchronous exception comes, and raises it. */
static void spin(void) {
  while (InterlockedCompareExchange(&async_thread, 0, 0) != (LONG)GetCurrentThreadId()) Sleep(1); /* A3 */
  object* exception = InterlockedExchangePointer((PVOID volatile*)&async_exception, NULL);        /* A4 */
  InterlockedExchange(&async_thread, 0);
  raise(exception, "");
}

/* NAME = expression */
static int assignment(parser* p, int* raised) {
  skip_blanks(p);
  const char* name = p->at;
  size_t n = name_length(name);
  p->at += n;
  object* value;
  if (n == 0 || !take(p, "=") || !expression(p, &value) || !at_end_of_statement(p)) return 0;
  if (!p->globals) return 1;
  if (!value) {
    *raised = 1;
    return 1;
  }
  struct entry* e = lookup(p->globals, name, n);
  if (e) {
    Py_DecRef(e->value);
  } else {
    e = calloc(1, sizeof *e);
    e->name = copy(name, n);
    e->next = p->globals->entries;
    p->globals->entries = e;
  }
  e->value = value;
  return 1;
}

/* raise NAME('text'), NAME a new exception type */
static int raise_statement(parser* p, int* raised) {
  skip_blanks(p);
  const char* name = p->at;
  size_t n = name_length(name);
  p->at += n;
  const char* text;
  size_t length;
  if (n == 0 || !take(p, "(") || !string_literal(p, &text, &length) || !take(p, ")") || !at_end_of_statement(p))
    return 0;
  if (p->globals) {
    object* type = new_object(K_TYPE);
    type->text = copy(name, n);
    char* message = copy(text, length);
    raise(type, message);
    Py_DecRef(type); /* the error holds it */
    free(message);
    *raised = 1;
  }
  return 1;
}

/* One statement; *raised when running it raised (the error set). */
static int statement(parser* p, int* raised) {
  *raised = 0;
  if (take(p, "while True: pass")) {
    if (!at_end_of_statement(p)) return 0;
    if (p->globals) spin(), *raised = 1;
    return 1;
  }
  if (take(p, "pass")) return at_end_of_statement(p);
  if (take(p, "raise ")) return raise_statement(p, raised);
  return assignment(p, raised);
}

static void skip_separators(parser* p) {
  for (;;) {
    if (*p->at == '#')
      while (*p->at && *p->at != '\n') ++p->at;
    else if (*p->at && strchr(" \t\r\n;", *p->at))
      ++p->at;
    else
      return;
  }
}

/* The statements of a file. */
static int statements(parser* p) {
  for (skip_separators(p); *p->at; skip_separators(p)) {
    int raised;
    if (!statement(p, &raised)) return 0;
    if (raised) return 0;
  }
  return 1;
}

static int whole_expression(parser* p, object** value) {
  if (!expression(p, value)) return 0;
  skip_blanks(p);
  while (*p->at == '\n' || *p->at == '\r') ++p->at;
  return *p->at == 0;
}

/* ---- the exports ---- */

API void Py_InitializeEx(int install_signal_handlers) {
  if (install_signal_handlers) fatal("asked to install signal handlers");
  main_module = new_object(K_MODULE);
  main_module->immortal = 1;
  main_module->dict = new_object(K_DICT);
  main_module->dict->immortal = 1;
}

API void Py_Finalize(void) { main_module = NULL; }

API object* PyImport_AddModule(const char* name) {
  if (strcmp(name, "__main__") != 0 || !main_module) fatal("PyImport_AddModule of another module than __main__");
  return main_module;
}

API object* PyModule_GetDict(object* module) { return checked(module, K_MODULE)->dict; }

API object* Py_CompileString(const char* source, const char* file_name, int start) {
  (void)file_name;
  parser p = {source, NULL};
  object* unused;
  int ok = start == 258 ? whole_expression(&p, &unused) : statements(&p);
  if (!ok) {
    raise(&syntax_error, "invalid syntax");
    return NULL;
  }
  object* code = new_text(K_CODE, source);
  code->start = start;
  return code;
}

API object* PyEval_EvalCode(object* code, object* globals, object* locals) {
  checked(code, K_CODE);
  if (checked(globals, K_DICT) != checked(locals, K_DICT)) fatal("globals and locals differ");
  parser p = {code->text, globals};
  if (code->start == 258) {
    object* value = NULL;
    whole_expression(&p, &value);
    return value;
  }
  return statements(&p) ? incref(&none_object) : NULL;
}

API object* PyObject_Str(object* o) {
  if (!o || o->kind == K_RELEASED) fatal("str() of a null or released object");
  char text[64];
  switch (o->kind) {
    case K_NONE: return new_text(K_STR, "None");
    case K_INT: snprintf(text, sizeof text, "%lld", o->integer); return new_text(K_STR, text);
    case K_FLOAT:
      snprintf(text, sizeof text, o->real == (long long)o->real ? "%.1f" : "%.17g", o->real);
      return new_text(K_STR, text);
    case K_STR: return incref(o);
    case K_EXCEPTION: return new_text(K_STR, o->text);
    case K_TYPE: snprintf(text, sizeof text, "<class '%s'>", o->text); return new_text(K_STR, text);
    default: fatal("str() of an object it has not"); return NULL;
  }
}

API object* PyObject_GetAttrString(object* o, const char* name) {
  if (strcmp(name, "__name__") != 0) fatal("an attribute other than a type's __name__");
  return new_text(K_STR, checked(o, K_TYPE)->text);
}

API object* PyUnicode_AsUTF8String(object* text) { return new_text(K_BYTES, checked(text, K_STR)->text); }

API char* PyBytes_AsString(object* bytes) { return checked(bytes, K_BYTES)->text; }

API unsigned long PyLong_AsUnsignedLong(object* number) { return (unsigned long)checked(number, K_INT)->integer; }

API void Py_DecRef(object* o) {
  if (!o) return;
  if (o->kind == K_RELEASED) fatal("a reference released twice");
  if (--o->refs < 0) fatal("a reference count below zero");
  if (o->refs == 0 && !o->immortal) o->kind = K_RELEASED;
}

API void PyErr_Fetch(object** type, object** value, object** traceback) {
  *type = error_type;
  *value = error_value;
  *traceback = NULL;
  error_type = error_value = NULL;
}

API void PyErr_NormalizeException(object** type, object** value, object** traceback) {
  (void)type, (void)value, (void)traceback;
}

API void PyErr_Clear(void) {
  Py_DecRef(error_type);
  Py_DecRef(error_value);
  error_type = error_value = NULL;
}

API void* PyEval_SaveThread(void) {
  if (saved_state) fatal("a thread state saved twice");
  saved_state = 1;
  return &saved_state;
}

API void PyEval_RestoreThread(void* state) {
  if (state != &saved_state || !saved_state) fatal("a thread state restored that was not saved");
  saved_state = 0;
}

API int PyThreadState_SetAsyncExc(unsigned long thread, object* exception) {
  if (!exception) {
    InterlockedCompareExchange(&async_thread, 0, (LONG)thread);
    return 1;
  }
  InterlockedExchangePointer((PVOID volatile*)&async_exception, exception); /* A1 */
  InterlockedExchange(&async_thread, (LONG)thread);                         /* A2 */
  return 1;
}

API int PyGILState_Ensure(void) { return 1; }

API void PyGILState_Release(int state) {
  if (state != 1) fatal("PyGILState_Release of a state it did not give");
}
