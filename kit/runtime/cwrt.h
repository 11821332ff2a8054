#ifndef KIT_RUNTIME_CWRT_H
#define KIT_RUNTIME_CWRT_H
/*
 * Binding by name between the kit tools and the kit frameworks.
 *
 * The tools link nothing of the kit: they load frameworks with dlopen(RTLD_NOW |
 * RTLD_GLOBAL) and then reach exported classes by their runtime names, operations
 * by their selector texts and instance variables by their names. This header is
 * the whole binding; it is header-only, so the tools include it and link nothing.
 *
 * Classes
 *   A framework exports one descriptor per class, a C symbol named
 *   "cwrt_class_" + the runtime name with every '.' replaced by '_':
 *
 *     extern "C" CWRT_EXPORT const cwrt_class cwrt_class_CWMetroResult = {...};
 *     // runtime name "CWMachineLearning.MLModelLoader" ->
 *     //   symbol cwrt_class_CWMachineLearning_MLModelLoader
 *
 *   cwrt_class_named() finds it with dlsym(RTLD_DEFAULT, ...), so a class is
 *   visible once its framework is loaded globally; no registry is kept.
 *
 * Objects
 *   An instance begins with a cwrt_object header pointing at its class. Objects
 *   are reference-counted through the class's retain and release functions.
 *   Operations that return an object return it retained (+1), and the returned
 *   value owns it.
 *
 * Operations and signatures
 *   Every operation has one C type, cwrt_imp: the receiver (an object, or the
 *   class descriptor for a class operation), the arguments as an array of values,
 *   and the result as a value. The signature text says what the operation takes
 *   and gives: the result letter, then one letter per argument:
 *
 *     v none   B bool   q integer (int64)   d double   s string   u URL (file path)
 *     a array  m dictionary   @ object   e error   b block
 *
 *   e.g. "d" for firstTempo, "@u" for resultFromChunkInAudioFileAtURL:, "vae" for
 *   a completion block taking a list and an error. The caller names the
 *   signature it expects; the call happens only when it equals the method's text
 *   exactly and every argument has the kind its letter names (none is accepted
 *   for s, u, a, m, @, e and b). An initialiser is a class operation that returns
 *   a new object.
 *
 * Absence
 *   A class that is not loaded, a selector the class (or its superclasses) lacks,
 *   a signature that differs, arguments of the wrong kinds, a none receiver and a
 *   result of the wrong kind all give the none value; the C++ accessors below turn
 *   none into 0, 0.0, false, an empty text or an empty list. Nothing is reported
 *   and nothing throws: an exporter wraps its bodies in cwrt::guard so that no
 *   C++ exception crosses this boundary.
 *
 * Values
 *   A cwrt_value owns what it holds: texts and lists are malloc'ed, objects are
 *   retained, a block's context is retained when the block has a retain function.
 *   cwrt_value_clear() frees it. Arguments are lent to the callee for the length
 *   of the call (it copies what it keeps); results belong to the caller.
 *
 * Blocks
 *   A callback is a function plus a context: invoke(context, args, count). The
 *   block's signature text is checked by cwrt_block_call() like a method's.
 *
 * Thread safety: descriptors are immutable; a value must not be used by two
 * threads at once; whether an operation is thread-safe is the exporter's
 * documented choice.
 */
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CWRT_ABI_VERSION 1u
#define CWRT_EXPORT __attribute__((visibility("default")))
#define CWRT_SYMBOL_PREFIX "cwrt_class_"

typedef enum cwrt_kind {
  CWRT_NONE = 0,
  CWRT_BOOL,
  CWRT_INT,
  CWRT_DOUBLE,
  CWRT_STRING,
  CWRT_URL,
  CWRT_ARRAY,
  CWRT_DICT,
  CWRT_OBJECT,
  CWRT_ERROR,
  CWRT_BLOCK
} cwrt_kind;

struct cwrt_class;
typedef struct cwrt_object {
  const struct cwrt_class* isa;
} cwrt_object;

typedef struct cwrt_value cwrt_value;
typedef struct cwrt_entry cwrt_entry;

typedef struct cwrt_block {
  void (*invoke)(void* context, const cwrt_value* args, size_t count);
  void* context;
  void (*retain)(void* context);   /* null: the context is lent, not owned */
  void (*release)(void* context);  /* null: nothing to release */
  const char* signature;           /* static text, e.g. "vd" */
} cwrt_block;

struct cwrt_value {
  cwrt_kind kind;
  union {
    int boolean;
    int64_t integer;
    double number;
    char* text; /* CWRT_STRING and CWRT_URL (an absolute file path) */
    struct {
      cwrt_value* items;
      size_t count;
    } array;
    struct {
      cwrt_entry* entries;
      size_t count;
    } dict;
    cwrt_object* object;
    struct {
      char* description;
      int64_t code;
    } error;
    cwrt_block block;
  } as;
};

struct cwrt_entry {
  char* key;
  cwrt_value value;
};

typedef cwrt_value (*cwrt_imp)(void* receiver, const cwrt_value* args, size_t count);

typedef struct cwrt_method {
  const char* selector;
  const char* signature;
  cwrt_imp imp;
} cwrt_method;

typedef struct cwrt_ivar {
  const char* name;
  const char* type; /* one signature letter */
  cwrt_value (*get)(cwrt_object* object);
  int (*set)(cwrt_object* object, const cwrt_value* value); /* 1 when stored */
} cwrt_ivar;

typedef struct cwrt_class {
  uint32_t abi_version; /* CWRT_ABI_VERSION */
  const char* name;     /* runtime name, e.g. "CWMachineLearning.MLModelLoader" */
  const struct cwrt_class* superclass;
  const cwrt_method* class_methods;
  size_t class_method_count;
  const cwrt_method* instance_methods;
  size_t instance_method_count;
  const cwrt_ivar* ivars;
  size_t ivar_count;
  void (*retain)(cwrt_object* object);
  void (*release)(cwrt_object* object);
} cwrt_class;

/* ---- objects ---------------------------------------------------------- */

static inline void cwrt_retain(cwrt_object* object) {
  if (object && object->isa && object->isa->retain) object->isa->retain(object);
}

static inline void cwrt_release(cwrt_object* object) {
  if (object && object->isa && object->isa->release) object->isa->release(object);
}

/* ---- values ----------------------------------------------------------- */

static inline cwrt_value cwrt_none(void) {
  cwrt_value v;
  memset(&v, 0, sizeof v);
  v.kind = CWRT_NONE;
  return v;
}

static inline cwrt_value cwrt_bool(int b) {
  cwrt_value v = cwrt_none();
  v.kind = CWRT_BOOL;
  v.as.boolean = b ? 1 : 0;
  return v;
}

static inline cwrt_value cwrt_int(int64_t i) {
  cwrt_value v = cwrt_none();
  v.kind = CWRT_INT;
  v.as.integer = i;
  return v;
}

static inline cwrt_value cwrt_double(double d) {
  cwrt_value v = cwrt_none();
  v.kind = CWRT_DOUBLE;
  v.as.number = d;
  return v;
}

/* A string or URL value holding a copy of `text`; none for a null text. */
static inline cwrt_value cwrt_text_of_kind(cwrt_kind kind, const char* text) {
  cwrt_value v = cwrt_none();
  char* copy;
  if (!text) return v;
  copy = strdup(text);
  if (!copy) return v;
  v.kind = kind;
  v.as.text = copy;
  return v;
}

static inline cwrt_value cwrt_string(const char* text) { return cwrt_text_of_kind(CWRT_STRING, text); }

/* A file URL given by its absolute path. */
static inline cwrt_value cwrt_url(const char* path) { return cwrt_text_of_kind(CWRT_URL, path); }

static inline cwrt_value cwrt_error(const char* description, int64_t code) {
  cwrt_value v = cwrt_none();
  char* copy = strdup(description ? description : "");
  if (!copy) return v;
  v.kind = CWRT_ERROR;
  v.as.error.description = copy;
  v.as.error.code = code;
  return v;
}

/* Retains `object`; none for a null object. */
static inline cwrt_value cwrt_object_value(cwrt_object* object) {
  cwrt_value v = cwrt_none();
  if (!object) return v;
  cwrt_retain(object);
  v.kind = CWRT_OBJECT;
  v.as.object = object;
  return v;
}

/* Takes over one reference the caller holds on `object`. */
static inline cwrt_value cwrt_object_adopt(cwrt_object* object) {
  cwrt_value v = cwrt_none();
  if (!object) return v;
  v.kind = CWRT_OBJECT;
  v.as.object = object;
  return v;
}

static inline cwrt_value cwrt_block_value(void (*invoke)(void*, const cwrt_value*, size_t), void* context,
                                          void (*retain)(void*), void (*release)(void*), const char* signature) {
  cwrt_value v = cwrt_none();
  if (!invoke || !signature) return v;
  v.kind = CWRT_BLOCK;
  v.as.block.invoke = invoke;
  v.as.block.context = context;
  v.as.block.retain = retain;
  v.as.block.release = release;
  v.as.block.signature = signature;
  if (retain) retain(context);
  return v;
}

/* An array of `count` none items to fill in place; none when out of memory. */
static inline cwrt_value cwrt_array(size_t count) {
  cwrt_value v = cwrt_none();
  cwrt_value* items = (cwrt_value*)calloc(count ? count : 1, sizeof(cwrt_value));
  if (!items) return v;
  v.kind = CWRT_ARRAY;
  v.as.array.items = items;
  v.as.array.count = count;
  return v;
}

/* A dictionary of `count` entries to fill in place (keys null, values none). */
static inline cwrt_value cwrt_dict(size_t count) {
  cwrt_value v = cwrt_none();
  cwrt_entry* entries = (cwrt_entry*)calloc(count ? count : 1, sizeof(cwrt_entry));
  if (!entries) return v;
  v.kind = CWRT_DICT;
  v.as.dict.entries = entries;
  v.as.dict.count = count;
  return v;
}

/* Frees what `value` holds and leaves it none. */
static inline void cwrt_value_clear(cwrt_value* value) {
  size_t i;
  if (!value) return;
  switch (value->kind) {
    case CWRT_STRING:
    case CWRT_URL:
      free(value->as.text);
      break;
    case CWRT_ARRAY:
      for (i = 0; i < value->as.array.count; ++i) cwrt_value_clear(&value->as.array.items[i]);
      free(value->as.array.items);
      break;
    case CWRT_DICT:
      for (i = 0; i < value->as.dict.count; ++i) {
        free(value->as.dict.entries[i].key);
        cwrt_value_clear(&value->as.dict.entries[i].value);
      }
      free(value->as.dict.entries);
      break;
    case CWRT_OBJECT:
      cwrt_release(value->as.object);
      break;
    case CWRT_ERROR:
      free(value->as.error.description);
      break;
    case CWRT_BLOCK:
      if (value->as.block.release) value->as.block.release(value->as.block.context);
      break;
    default:
      break;
  }
  *value = cwrt_none();
}

/* A deep copy: texts and lists copied, objects and block contexts retained. */
static inline cwrt_value cwrt_value_copy(const cwrt_value* value) {
  cwrt_value out = cwrt_none();
  size_t i;
  if (!value) return out;
  switch (value->kind) {
    case CWRT_NONE:
    case CWRT_BOOL:
    case CWRT_INT:
    case CWRT_DOUBLE:
      return *value;
    case CWRT_STRING:
    case CWRT_URL:
      return cwrt_text_of_kind(value->kind, value->as.text);
    case CWRT_ARRAY:
      out = cwrt_array(value->as.array.count);
      if (out.kind != CWRT_ARRAY) return out;
      for (i = 0; i < value->as.array.count; ++i) out.as.array.items[i] = cwrt_value_copy(&value->as.array.items[i]);
      return out;
    case CWRT_DICT:
      out = cwrt_dict(value->as.dict.count);
      if (out.kind != CWRT_DICT) return out;
      for (i = 0; i < value->as.dict.count; ++i) {
        const cwrt_entry* e = &value->as.dict.entries[i];
        out.as.dict.entries[i].key = e->key ? strdup(e->key) : NULL;
        out.as.dict.entries[i].value = cwrt_value_copy(&e->value);
      }
      return out;
    case CWRT_OBJECT:
      return cwrt_object_value(value->as.object);
    case CWRT_ERROR:
      return cwrt_error(value->as.error.description, value->as.error.code);
    case CWRT_BLOCK:
      return cwrt_block_value(value->as.block.invoke, value->as.block.context, value->as.block.retain,
                              value->as.block.release, value->as.block.signature);
  }
  return out;
}

/* The value under `key` in a dictionary value (borrowed), or null. */
static inline const cwrt_value* cwrt_dict_find(const cwrt_value* dict, const char* key) {
  size_t i;
  if (!dict || dict->kind != CWRT_DICT || !key) return NULL;
  for (i = 0; i < dict->as.dict.count; ++i) {
    const cwrt_entry* e = &dict->as.dict.entries[i];
    if (e->key && strcmp(e->key, key) == 0) return &e->value;
  }
  return NULL;
}

/* ---- signatures ------------------------------------------------------- */

/* The signature letter of a kind. */
static inline char cwrt_letter(cwrt_kind kind) {
  static const char letters[] = "vBqdsuam@eb";
  return ((unsigned)kind < sizeof letters - 1) ? letters[kind] : '?';
}

/* 1 when `value` may stand where `letter` is expected: its own kind, or none for
   the letters that may be absent. */
static inline int cwrt_fits(char letter, const cwrt_value* value) {
  if (cwrt_letter(value->kind) == letter) return 1;
  return value->kind == CWRT_NONE && letter && strchr("suam@eb", letter) != NULL;
}

static inline int cwrt_args_fit(const char* signature, const cwrt_value* args, size_t count) {
  size_t i;
  if (!signature || !signature[0] || strlen(signature) != count + 1) return 0;
  for (i = 0; i < count; ++i) {
    if (!cwrt_fits(signature[i + 1], &args[i])) return 0;
  }
  return 1;
}

/* ---- classes and operations ------------------------------------------ */

/* The descriptor exported for `runtime_name` by a loaded framework, or null. */
static inline const cwrt_class* cwrt_class_named(const char* runtime_name) {
  char symbol[256];
  size_t prefix = sizeof CWRT_SYMBOL_PREFIX - 1, n, i;
  const cwrt_class* cls;
  if (!runtime_name) return NULL;
  n = strlen(runtime_name);
  if (n == 0 || prefix + n + 1 > sizeof symbol) return NULL;
  memcpy(symbol, CWRT_SYMBOL_PREFIX, prefix);
  for (i = 0; i < n; ++i) symbol[prefix + i] = runtime_name[i] == '.' ? '_' : runtime_name[i];
  symbol[prefix + n] = '\0';
  cls = (const cwrt_class*)dlsym(RTLD_DEFAULT, symbol);
  if (!cls || cls->abi_version != CWRT_ABI_VERSION || !cls->name || strcmp(cls->name, runtime_name) != 0) {
    return NULL;
  }
  return cls;
}

/* The method for `selector` in `cls` or its superclasses, or null. */
static inline const cwrt_method* cwrt_find_method(const cwrt_class* cls, const char* selector, int class_method) {
  size_t i;
  if (!selector) return NULL;
  for (; cls; cls = cls->superclass) {
    const cwrt_method* table = class_method ? cls->class_methods : cls->instance_methods;
    size_t count = class_method ? cls->class_method_count : cls->instance_method_count;
    for (i = 0; table && i < count; ++i) {
      if (table[i].selector && strcmp(table[i].selector, selector) == 0) return &table[i];
    }
  }
  return NULL;
}

static inline int cwrt_responds(const cwrt_class* cls, const char* selector, int class_method) {
  return cwrt_find_method(cls, selector, class_method) != NULL;
}

static inline cwrt_value cwrt_invoke_checked(void* receiver, const cwrt_method* method, const char* signature,
                                             const cwrt_value* args, size_t count) {
  cwrt_value result;
  if (!receiver || !method || !method->imp || !method->signature || !signature) return cwrt_none();
  if (strcmp(method->signature, signature) != 0 || !cwrt_args_fit(signature, args, count)) return cwrt_none();
  result = method->imp(receiver, args, count);
  if (result.kind != CWRT_NONE && cwrt_letter(result.kind) != signature[0]) cwrt_value_clear(&result);
  return result;
}

/* Sends a class operation (initialisers included). */
static inline cwrt_value cwrt_send_class(const cwrt_class* cls, const char* selector, const char* signature,
                                         const cwrt_value* args, size_t count) {
  return cwrt_invoke_checked((void*)cls, cwrt_find_method(cls, selector, 1), signature, args, count);
}

/* Sends an operation to an object. */
static inline cwrt_value cwrt_send(cwrt_object* object, const char* selector, const char* signature,
                                   const cwrt_value* args, size_t count) {
  if (!object) return cwrt_none();
  return cwrt_invoke_checked(object, cwrt_find_method(object->isa, selector, 0), signature, args, count);
}

/* The instance variable `name` of `cls` or its superclasses, or null. */
static inline const cwrt_ivar* cwrt_find_ivar(const cwrt_class* cls, const char* name) {
  size_t i;
  if (!name) return NULL;
  for (; cls; cls = cls->superclass) {
    for (i = 0; cls->ivars && i < cls->ivar_count; ++i) {
      if (cls->ivars[i].name && strcmp(cls->ivars[i].name, name) == 0) return &cls->ivars[i];
    }
  }
  return NULL;
}

/* Stores `value` into the variable directly (no setter runs); 1 when stored. */
static inline int cwrt_ivar_set(cwrt_object* object, const char* name, const char* type, const cwrt_value* value) {
  const cwrt_ivar* ivar;
  if (!object || !type || !value) return 0;
  ivar = cwrt_find_ivar(object->isa, name);
  if (!ivar || !ivar->set || !ivar->type || strcmp(ivar->type, type) != 0 || strlen(type) != 1) return 0;
  if (!cwrt_fits(type[0], value)) return 0;
  return ivar->set(object, value);
}

static inline cwrt_value cwrt_ivar_get(cwrt_object* object, const char* name, const char* type) {
  const cwrt_ivar* ivar;
  cwrt_value result;
  if (!object || !type) return cwrt_none();
  ivar = cwrt_find_ivar(object->isa, name);
  if (!ivar || !ivar->get || !ivar->type || strcmp(ivar->type, type) != 0) return cwrt_none();
  result = ivar->get(object);
  if (result.kind != CWRT_NONE && cwrt_letter(result.kind) != type[0]) cwrt_value_clear(&result);
  return result;
}

/* Calls a block value when its signature equals `signature` and the arguments
   fit; 1 when it was called. */
static inline int cwrt_block_call(const cwrt_value* block, const char* signature, const cwrt_value* args,
                                  size_t count) {
  if (!block || block->kind != CWRT_BLOCK || !block->as.block.invoke || !block->as.block.signature || !signature) {
    return 0;
  }
  if (strcmp(block->as.block.signature, signature) != 0 || !cwrt_args_fit(signature, args, count)) return 0;
  block->as.block.invoke(block->as.block.context, args, count);
  return 1;
}

#ifdef __cplusplus
} /* extern "C" */

#include <array>
#include <atomic>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/*
 * C++ side: owning handles for the tools and helpers for the exporters.
 *
 *   cwrt::Class analysis = cwrt::Class::named("CWMetroAnalysis");
 *   cwrt::Value params = analysis.send("defaultFileAnalysisParamsForLength:", "md",
 *                                      cwrt::Value::number(length));
 *   cwrt::Object result = session.send("result", "@").as_object();
 *   std::vector<double> beats = result.send("beatPositions", "a").as_numbers();
 */
namespace cwrt {

class Object;

// An owned cwrt_value. Move-only; copy() makes a deep copy.
class Value {
 public:
  Value() noexcept : v_(cwrt_none()) {}
  // Takes over `owned`, which is left none.
  explicit Value(cwrt_value&& owned) noexcept : v_(owned) { owned = cwrt_none(); }
  ~Value() { cwrt_value_clear(&v_); }
  Value(Value&& other) noexcept : v_(other.v_) { other.v_ = cwrt_none(); }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      cwrt_value_clear(&v_);
      v_ = other.v_;
      other.v_ = cwrt_none();
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value copy() const { return Value(cwrt_value_copy(&v_)); }

  static Value none() { return Value(); }
  static Value boolean(bool b) { return Value(cwrt_bool(b)); }
  static Value integer(int64_t i) { return Value(cwrt_int(i)); }
  static Value number(double d) { return Value(cwrt_double(d)); }
  static Value string(const std::string& s) { return Value(cwrt_string(s.c_str())); }
  static Value url(const std::string& absolute_path) { return Value(cwrt_url(absolute_path.c_str())); }
  static Value error(const std::string& description, int64_t code = 0) {
    return Value(cwrt_error(description.c_str(), code));
  }
  static Value object(const Object& object);
  static Value numbers(const std::vector<double>& items) {
    Value out(cwrt_array(items.size()));
    if (out.kind() != CWRT_ARRAY) return out;
    for (size_t i = 0; i < items.size(); ++i) out.v_.as.array.items[i] = cwrt_double(items[i]);
    return out;
  }
  static Value array(std::vector<Value> items) {
    Value out(cwrt_array(items.size()));
    if (out.kind() != CWRT_ARRAY) return out;
    for (size_t i = 0; i < items.size(); ++i) out.v_.as.array.items[i] = items[i].release();
    return out;
  }
  static Value dict(std::vector<std::pair<std::string, Value>> entries) {
    Value out(cwrt_dict(entries.size()));
    if (out.kind() != CWRT_DICT) return out;
    for (size_t i = 0; i < entries.size(); ++i) {
      out.v_.as.dict.entries[i].key = strdup(entries[i].first.c_str());
      out.v_.as.dict.entries[i].value = entries[i].second.release();
    }
    return out;
  }

  cwrt_kind kind() const { return v_.kind; }
  bool is_none() const { return v_.kind == CWRT_NONE; }

  // Each accessor answers the empty value of its type when the kind differs.
  bool as_bool() const { return v_.kind == CWRT_BOOL && v_.as.boolean; }
  int64_t as_int() const { return v_.kind == CWRT_INT ? v_.as.integer : 0; }
  double as_double() const { return v_.kind == CWRT_DOUBLE ? v_.as.number : 0.0; }
  // Text of a string, URL (its path) or error (its description).
  std::string as_string() const {
    if ((v_.kind == CWRT_STRING || v_.kind == CWRT_URL) && v_.as.text) return v_.as.text;
    if (v_.kind == CWRT_ERROR && v_.as.error.description) return v_.as.error.description;
    return {};
  }
  // The numbers of an array whose items are all doubles; empty otherwise.
  std::vector<double> as_numbers() const {
    std::vector<double> out;
    if (v_.kind != CWRT_ARRAY) return out;
    out.reserve(v_.as.array.count);
    for (size_t i = 0; i < v_.as.array.count; ++i) {
      if (v_.as.array.items[i].kind != CWRT_DOUBLE) return {};
      out.push_back(v_.as.array.items[i].as.number);
    }
    return out;
  }
  inline Object as_object() const;
  // The objects of an array, in order; items that are not objects are skipped.
  inline std::vector<Object> as_objects() const;
  // Number of items of an array or entries of a dictionary; 0 otherwise.
  size_t size() const {
    if (v_.kind == CWRT_ARRAY) return v_.as.array.count;
    if (v_.kind == CWRT_DICT) return v_.as.dict.count;
    return 0;
  }
  // Dictionary lookup (borrowed), null when absent or not a dictionary.
  const cwrt_value* find(const char* key) const { return cwrt_dict_find(&v_, key); }

  const cwrt_value& raw() const { return v_; }
  // Gives up ownership.
  cwrt_value release() {
    cwrt_value out = v_;
    v_ = cwrt_none();
    return out;
  }

 private:
  cwrt_value v_;
};

// A retained object handle; empty for none.
class Object {
 public:
  Object() = default;
  // A new reference to `object` (retained).
  static Object retain(cwrt_object* object) {
    cwrt_retain(object);
    return Object(object);
  }
  // Takes over a reference the caller holds.
  static Object adopt(cwrt_object* object) { return Object(object); }
  Object(const Object& other) : p_(other.p_) { cwrt_retain(p_); }
  Object(Object&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Object& operator=(Object other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Object() { cwrt_release(p_); }

  explicit operator bool() const { return p_ != nullptr; }
  cwrt_object* get() const { return p_; }
  const cwrt_class* cls() const { return p_ ? p_->isa : nullptr; }
  bool responds_to(const char* selector) const { return p_ && cwrt_responds(p_->isa, selector, 0); }

  // Sends `selector`; `args` are Values lent for the call.
  template <class... Args>
  Value send(const char* selector, const char* signature, const Args&... args) const {
    std::array<cwrt_value, sizeof...(Args)> raw{args.raw()...};
    return Value(cwrt_send(p_, selector, signature, raw.data(), raw.size()));
  }
  bool set_ivar(const char* name, const char* type, const Value& value) const {
    return cwrt_ivar_set(p_, name, type, &value.raw()) == 1;
  }
  Value get_ivar(const char* name, const char* type) const { return Value(cwrt_ivar_get(p_, name, type)); }

 private:
  explicit Object(cwrt_object* p) : p_(p) {}
  cwrt_object* p_ = nullptr;
};

// A class found by runtime name; empty when no loaded framework exports it.
class Class {
 public:
  Class() = default;
  explicit Class(const cwrt_class* cls) : c_(cls) {}
  static Class named(const char* runtime_name) { return Class(cwrt_class_named(runtime_name)); }

  explicit operator bool() const { return c_ != nullptr; }
  const cwrt_class* get() const { return c_; }
  bool responds_to(const char* selector) const { return cwrt_responds(c_, selector, 1); }
  bool instances_respond_to(const char* selector) const { return cwrt_responds(c_, selector, 0); }
  bool has_ivar(const char* name) const { return cwrt_find_ivar(c_, name) != nullptr; }

  template <class... Args>
  Value send(const char* selector, const char* signature, const Args&... args) const {
    std::array<cwrt_value, sizeof...(Args)> raw{args.raw()...};
    return Value(cwrt_send_class(c_, selector, signature, raw.data(), raw.size()));
  }

 private:
  const cwrt_class* c_ = nullptr;
};

inline Value Value::object(const Object& object) { return Value(cwrt_object_value(object.get())); }

inline Object Value::as_object() const {
  return v_.kind == CWRT_OBJECT ? Object::retain(v_.as.object) : Object();
}

inline std::vector<Object> Value::as_objects() const {
  std::vector<Object> out;
  if (v_.kind != CWRT_ARRAY) return out;
  for (size_t i = 0; i < v_.as.array.count; ++i) {
    if (v_.as.array.items[i].kind == CWRT_OBJECT) out.push_back(Object::retain(v_.as.array.items[i].as.object));
  }
  return out;
}

// ---- exporter side ------------------------------------------------------

// An instance holding a T: the cwrt_object header first, then the count and
// the payload. Use boxed_retain<T> and boxed_release<T> as the class's retain
// and release functions.
template <class T>
struct Boxed {
  cwrt_object header;
  std::atomic<long> references;
  T* value;
};

// A new instance of `cls` holding T(args...), with one reference (the caller's).
template <class T, class... Args>
cwrt_object* make_object(const cwrt_class* cls, Args&&... args) {
  static_assert(std::is_standard_layout_v<Boxed<T>>);
  auto* box = new Boxed<T>{{cls}, {1}, nullptr};
  try {
    box->value = new T(std::forward<Args>(args)...);
  } catch (...) {
    delete box;
    throw;
  }
  return &box->header;
}

// The payload of an instance made by make_object<T> (the receiver of an
// instance operation, or an object argument known to be of that class).
template <class T>
T& unbox(void* object) {
  return *reinterpret_cast<Boxed<T>*>(object)->value;
}

template <class T>
void boxed_retain(cwrt_object* object) {
  reinterpret_cast<Boxed<T>*>(object)->references.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
void boxed_release(cwrt_object* object) {
  auto* box = reinterpret_cast<Boxed<T>*>(object);
  if (box->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete box->value;
    delete box;
  }
}

// Runs an operation body that returns a Value; an exception becomes none, so
// nothing thrown crosses the binding.
template <class Body>
cwrt_value guard(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    return cwrt_none();
  }
}

}  // namespace cwrt
#endif /* __cplusplus */

#endif /* KIT_RUNTIME_CWRT_H */
