// The updater library's one document model: a handle to a parsed value (null, 64-bit
// integer, 32-bit float, boolean, byte string, dictionary with sorted byte-string keys,
// array) that the bencode and JSON codecs read into and write from. Copies of a handle
// share the contents of strings, dictionaries and arrays, so documents copy cheaply.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KePath;

// Raw bytes: string values, files read whole, digests.
using KeBytes = std::vector<uint8_t>;

class KeParserVal
{
public:
  class Value;
  class ValueI;
  class ValueF;
  class ValueB;
  class ValueS;
  class ValueD;
  class ValueA;

  // A dictionary member: the key's bytes and its value. Entries stay sorted by key
  // (bytewise, unsigned; a shorter key sorts first) and hold each key once.
  using Entry = std::pair<std::string, KeParserVal>;
  using Entries = std::vector<Entry>;
  using Elements = std::vector<KeParserVal>;

  KeParserVal() = default;
  KeParserVal(const KeParserVal &other) { assign(other); }
  KeParserVal(KeParserVal &&other) noexcept : val(std::exchange(other.val, nullptr)) {}
  KeParserVal &operator=(const KeParserVal &other)
  {
    assign(other);
    return *this;
  }
  KeParserVal &operator=(KeParserVal &&other) noexcept;
  ~KeParserVal() { reset(); }

  // The handle becomes null.
  void reset();
  // Takes the other's value: the held value keeps its kind when it accepts the other
  // (an integer takes a boolean's integer reading); otherwise it is replaced by a value
  // of the other's kind that shares the other's string, entries or elements.
  void assign(const KeParserVal &other);

  bool isNull() const;
  bool isInt() const; // true for booleans too
  bool isFloat() const;
  bool isBool() const;
  bool isString() const;
  bool isDict() const;
  bool isArray() const;

  int64_t asInt64() const;
  float asFloat() const;
  bool asBool() const;
  std::string toString() const;

  const KeBytes &bytes() const;
  const Entries &entries() const;
  // Writable entries of a dictionary (shared with its copies); for any other kind a
  // scratch list emptied on each call, so writes to a missing container go nowhere.
  Entries &entries();
  const Elements &elements() const;
  Elements &elements(); // as entries()

  bool has(std::string_view key) const;
  // The member, or a null handle when absent or when this is no dictionary.
  const KeParserVal &get(std::string_view key) const;
  void remove(std::string_view key);
  // Makes this handle a dictionary unless it is one, then returns the member for the
  // key, inserted as null when absent. The reference lasts until the next insertion.
  KeParserVal &member(std::string_view key);

  // Setters keep the held value when it is of the matching kind (so a string shared
  // with copies changes in all of them) and replace it otherwise.
  void setInt(int64_t v);
  void setFloat(float v);
  void setBool(bool v);
  void setString(const char *text); // null stores the empty string
  void setString(std::string_view text);
  void setString(const KeBytes &bytes);
  void setString(KeBytes &&bytes);
  void setString(const void *data, size_t size);
  void shareString(std::shared_ptr<KeBytes> bytes);
  void setEntries(const Entries &entries);
  void shareEntries(std::shared_ptr<Entries> entries);
  void setElements(const Elements &elements);
  void shareElements(std::shared_ptr<Elements> elements);

  // The held value object; the process-wide null value when the handle is empty.
  const Value &value() const;

private:
  Value *val = nullptr; // owned

  void replace(Value *fresh);
};

// The value objects behind a handle. The base class answers for null and for every
// operation a kind does not override.
class KeParserVal::Value
{
public:
  Value() = default;
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;
  virtual ~Value() = default;

  virtual bool isInt() const { return false; }
  virtual bool isFloat() const { return false; }
  virtual bool isBool() const { return false; }
  virtual bool isString() const { return false; }
  virtual bool isDict() const { return false; }
  virtual bool isArray() const { return false; }
  virtual bool isNull() const { return true; }

  virtual int64_t asInt64() const { return 0; }
  virtual float asFloat() const { return 0; }
  virtual bool asBool() const { return false; }
  virtual std::string toString() const { return {}; }

  virtual const KeBytes &bytes() const;
  virtual const Entries &entries() const;
  virtual Entries &entries();
  virtual const Elements &elements() const;
  virtual Elements &elements();

  virtual bool has(std::string_view) const { return false; }
  virtual const KeParserVal &get(std::string_view) const;
  virtual void remove(std::string_view) {}
  virtual KeParserVal &member(std::string_view);

  // Takes the other value when it is of a kind this one accepts; false otherwise.
  virtual bool assign(const Value &) { return false; }
  virtual void setInt(int64_t) {}
  virtual void setFloat(float) {}
  virtual void setBool(bool) {}
  virtual void setString(const void *, size_t) {}
  virtual void setString(KeBytes &&) {}
  virtual void shareString(std::shared_ptr<KeBytes>) {}
  virtual void setEntries(const Entries &) {}
  virtual void shareEntries(std::shared_ptr<Entries>) {}
  virtual void setElements(const Elements &) {}
  virtual void shareElements(std::shared_ptr<Elements>) {}

  // The one null value of the process.
  static const Value &null();
};

class KeParserVal::ValueI final : public KeParserVal::Value
{
public:
  explicit ValueI(int64_t v) : v(v) {}
  bool isInt() const override { return true; }
  bool isNull() const override { return false; }
  int64_t asInt64() const override { return v; }
  float asFloat() const override { return float(v); }
  bool asBool() const override { return v != 0; }
  std::string toString() const override;
  bool assign(const Value &other) override;
  void setInt(int64_t x) override { v = x; }

private:
  int64_t v;
};

class KeParserVal::ValueF final : public KeParserVal::Value
{
public:
  explicit ValueF(float v) : v(v) {}
  bool isFloat() const override { return true; }
  bool isNull() const override { return false; }
  int64_t asInt64() const override;
  float asFloat() const override { return v; }
  std::string toString() const override;
  bool assign(const Value &other) override;
  void setFloat(float x) override { v = x; }

private:
  float v;
};

class KeParserVal::ValueB final : public KeParserVal::Value
{
public:
  explicit ValueB(bool v) : v(v) {}
  bool isInt() const override { return true; }
  bool isBool() const override { return true; }
  bool isNull() const override { return false; }
  int64_t asInt64() const override { return v ? 1 : 0; }
  bool asBool() const override { return v; }
  bool assign(const Value &other) override;
  void setBool(bool x) override { v = x; }

private:
  bool v;
};

class KeParserVal::ValueS final : public KeParserVal::Value
{
public:
  explicit ValueS(std::shared_ptr<KeBytes> s) : s(std::move(s)) {}
  bool isString() const override { return true; }
  bool isNull() const override { return false; }
  int64_t asInt64() const override;
  float asFloat() const override;
  std::string toString() const override { return std::string(s->begin(), s->end()); }
  const KeBytes &bytes() const override { return *s; }
  bool assign(const Value &other) override;
  void setString(const void *data, size_t size) override;
  void setString(KeBytes &&bytes) override { *s = std::move(bytes); }
  void shareString(std::shared_ptr<KeBytes> bytes) override { s = std::move(bytes); }
  const std::shared_ptr<KeBytes> &storage() const { return s; }

private:
  std::shared_ptr<KeBytes> s; // never null
};

class KeParserVal::ValueD final : public KeParserVal::Value
{
public:
  explicit ValueD(std::shared_ptr<Entries> d) : d(std::move(d)) {}
  bool isDict() const override { return true; }
  bool isNull() const override { return false; }
  const Entries &entries() const override { return *d; }
  Entries &entries() override { return *d; }
  bool has(std::string_view key) const override;
  const KeParserVal &get(std::string_view key) const override;
  void remove(std::string_view key) override;
  KeParserVal &member(std::string_view key) override;
  bool assign(const Value &other) override;
  void setEntries(const Entries &entries) override;
  void shareEntries(std::shared_ptr<Entries> entries) override { d = std::move(entries); }
  const std::shared_ptr<Entries> &storage() const { return d; }

private:
  std::shared_ptr<Entries> d; // never null
};

class KeParserVal::ValueA final : public KeParserVal::Value
{
public:
  explicit ValueA(std::shared_ptr<Elements> a) : a(std::move(a)) {}
  bool isArray() const override { return true; }
  bool isNull() const override { return false; }
  const Elements &elements() const override { return *a; }
  Elements &elements() override { return *a; }
  bool assign(const Value &other) override;
  void setElements(const Elements &elements) override;
  void shareElements(std::shared_ptr<Elements> elements) override { a = std::move(elements); }
  const std::shared_ptr<Elements> &storage() const { return a; }

private:
  std::shared_ptr<Elements> a; // never null
};

// Sorted-key helpers shared by the dictionary and the readers that build entries.
// The position of the first entry whose key is not below `key`.
KeParserVal::Entries::const_iterator ke_entries_lower_bound(const KeParserVal::Entries &entries, std::string_view key);
// Stores the value under the key: inserted at its sorted place, or replacing the value
// of an equal key (the later one wins).
void ke_entries_put(KeParserVal::Entries &entries, std::string_view key, KeParserVal &&value);
void ke_entries_put(KeParserVal::Entries &entries, std::string &&key, KeParserVal &&value);

// Common base of the codecs: the root value and reading it from text, bytes or a file.
// Inputs are limited to 4 GiB - 1 bytes; whatever follows the first value is ignored.
class KeParser
{
public:
  KeParserVal root;

  KeParser() = default;
  KeParser(const KeParser &) = delete;
  KeParser &operator=(const KeParser &) = delete;
  virtual ~KeParser() { root.reset(); }

  // Reads one value at the cursor into `out`, advancing the cursor and counting down
  // `remaining`. A failed read leaves `out` as it was.
  virtual bool parse(const uint8_t *&cursor, uint32_t &remaining, KeParserVal &out) = 0;

  bool parseString(std::string_view text);
  bool parseBytes(const KeBytes &bytes);
  bool parseFile(const KePath &path);

protected:
  bool parseRange(const void *data, size_t size);
};

// The leading decimal number of a NUL-terminated text as atof reads it, in the C locale
// whatever the host set, narrowed to float (beyond the float range: an infinity).
float ke_decimal_to_float(const char *text);

// How deep arrays and dictionaries may nest in a document the codecs read: hostile
// input past it fails the read instead of exhausting the stack.
inline constexpr int KE_PARSE_MAX_DEPTH = 512;
