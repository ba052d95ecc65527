#include "updater/core/keParserVal.h"

#include <float.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "updater/core/keFiles.h"
#include "updater/core/kePath.h"

using Value = KeParserVal::Value;
using Entries = KeParserVal::Entries;
using Elements = KeParserVal::Elements;

namespace
{
// The process-wide empties live until the process ends: handles released by static
// destructors of other files may still reach them.
const KeBytes &empty_bytes()
{
  static const KeBytes *e = new KeBytes;
  return *e;
}

const Entries &empty_entries()
{
  static const Entries *e = new Entries;
  return *e;
}

const Elements &empty_elements()
{
  static const Elements *e = new Elements;
  return *e;
}

const KeParserVal &null_handle()
{
  static const KeParserVal *h = new KeParserVal;
  return *h;
}

// Writable forms asked of a value that holds no such container get a per-thread
// scratch, emptied on every call, so nothing written there is shared or kept.
Entries &scratch_entries()
{
  thread_local Entries e;
  e.clear();
  return e;
}

Elements &scratch_elements()
{
  thread_local Elements e;
  e.clear();
  return e;
}

KeParserVal &scratch_handle()
{
  thread_local KeParserVal h;
  h.reset();
  return h;
}

// The leading decimal number of a byte string, as the C library reads it; the bytes
// are not NUL-terminated, so they are copied first.
std::string c_text(const KeBytes &b)
{
  return std::string(b.begin(), b.end());
}

Value *make_value_like(const Value &src)
{
  if (src.isBool())
    return new KeParserVal::ValueB(src.asBool());
  if (src.isInt())
    return new KeParserVal::ValueI(src.asInt64());
  if (src.isFloat())
    return new KeParserVal::ValueF(src.asFloat());
  if (src.isString())
    return new KeParserVal::ValueS(static_cast<const KeParserVal::ValueS &>(src).storage());
  if (src.isDict())
    return new KeParserVal::ValueD(static_cast<const KeParserVal::ValueD &>(src).storage());
  if (src.isArray())
    return new KeParserVal::ValueA(static_cast<const KeParserVal::ValueA &>(src).storage());
  return nullptr;
}

bool key_less(std::string_view a, std::string_view b)
{
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned
  // and puts a prefix first: the order the codecs write keys in.
  return a.compare(b) < 0;
}
} // namespace

float ke_decimal_to_float(const char *text)
{
  // Decimal readings work in the C locale, so "1.5" is one and a half on every machine.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const double d = strtod_l(text, nullptr, cLocale);
  // Past the float range the conversion would be undefined: such values are infinities.
  if (d > double(FLT_MAX))
    return INFINITY;
  if (d < -double(FLT_MAX))
    return -INFINITY;
  return float(d);
}

// Base value -------------------------------------------------------------------------

const KeBytes &Value::bytes() const
{
  return empty_bytes();
}
const Entries &Value::entries() const
{
  return empty_entries();
}
Entries &Value::entries()
{
  return scratch_entries();
}
const Elements &Value::elements() const
{
  return empty_elements();
}
Elements &Value::elements()
{
  return scratch_elements();
}
const KeParserVal &Value::get(std::string_view) const
{
  return null_handle();
}
KeParserVal &Value::member(std::string_view)
{
  return scratch_handle();
}

const Value &Value::null()
{
  static const Value *v = new Value;
  return *v;
}

// Kinds ------------------------------------------------------------------------------

std::string KeParserVal::ValueI::toString() const
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%lld", (long long)v);
  return buf;
}

bool KeParserVal::ValueI::assign(const Value &other)
{
  if (!other.isInt())
    return false;
  v = other.asInt64();
  return true;
}

int64_t KeParserVal::ValueF::asInt64() const
{
  // Truncation toward zero; NaN and values past the 64-bit range have no integer, so
  // they read as 0 and the nearest limit instead of an undefined conversion.
  if (isnan(v))
    return 0;
  if (v >= 9223372036854775808.0f)
    return INT64_MAX;
  if (v < -9223372036854775808.0f)
    return INT64_MIN;
  return int64_t(v);
}

std::string KeParserVal::ValueF::toString() const
{
  char buf[64];
  snprintf(buf, sizeof(buf), "%g", double(v));
  return buf;
}

bool KeParserVal::ValueF::assign(const Value &other)
{
  if (!other.isFloat())
    return false;
  v = other.asFloat();
  return true;
}

bool KeParserVal::ValueB::assign(const Value &other)
{
  if (!other.isBool())
    return false;
  v = other.asBool();
  return true;
}

int64_t KeParserVal::ValueS::asInt64() const
{
  if (s->empty())
    return 0;
  return strtoll(c_text(*s).c_str(), nullptr, 10); // saturates like atoll
}

float KeParserVal::ValueS::asFloat() const
{
  if (s->empty())
    return 0;
  return ke_decimal_to_float(c_text(*s).c_str());
}

bool KeParserVal::ValueS::assign(const Value &other)
{
  if (!other.isString())
    return false;
  if (&other != this)
    s = static_cast<const ValueS &>(other).s;
  return true;
}

void KeParserVal::ValueS::setString(const void *data, size_t size)
{
  const uint8_t *p = static_cast<const uint8_t *>(data);
  s->assign(p, p + size);
}

bool KeParserVal::ValueD::has(std::string_view key) const
{
  auto it = ke_entries_lower_bound(*d, key);
  return it != d->end() && it->first == key;
}

const KeParserVal &KeParserVal::ValueD::get(std::string_view key) const
{
  auto it = ke_entries_lower_bound(*d, key);
  if (it != d->end() && it->first == key)
    return it->second;
  return null_handle();
}

void KeParserVal::ValueD::remove(std::string_view key)
{
  auto it = ke_entries_lower_bound(*d, key);
  if (it != d->end() && it->first == key)
    d->erase(it);
}

KeParserVal &KeParserVal::ValueD::member(std::string_view key)
{
  auto it = d->begin() + (ke_entries_lower_bound(*d, key) - d->cbegin());
  if (it != d->end() && it->first == key)
    return it->second;
  return d->emplace(it, std::string(key), KeParserVal())->second;
}

bool KeParserVal::ValueD::assign(const Value &other)
{
  if (!other.isDict())
    return false;
  if (&other != this)
    d = static_cast<const ValueD &>(other).d;
  return true;
}

void KeParserVal::ValueD::setEntries(const Entries &entries)
{
  d = std::make_shared<Entries>(entries); // members copied by assign: their contents stay shared
}

bool KeParserVal::ValueA::assign(const Value &other)
{
  if (!other.isArray())
    return false;
  if (&other != this)
    a = static_cast<const ValueA &>(other).a;
  return true;
}

void KeParserVal::ValueA::setElements(const Elements &elements)
{
  a = std::make_shared<Elements>(elements);
}

// Sorted entries -----------------------------------------------------------------------

Entries::const_iterator ke_entries_lower_bound(const Entries &entries, std::string_view key)
{
  // Readers mostly meet keys in order: a key past the last one is appended without a search.
  if (entries.empty() || key_less(entries.back().first, key))
    return entries.end();
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const KeParserVal::Entry &e, std::string_view k) { return key_less(e.first, k); });
}

namespace
{
template <typename Key> void put_entry(Entries &entries, Key &&key, KeParserVal &&value)
{
  // Readers mostly meet keys in order: such a key goes on the end without a search.
  if (entries.empty() || key_less(entries.back().first, key))
  {
    entries.emplace_back(std::string(std::forward<Key>(key)), std::move(value));
    return;
  }
  auto it = entries.begin() + (ke_entries_lower_bound(entries, key) - entries.cbegin());
  if (it != entries.end() && it->first == key)
    it->second = std::move(value);
  else
    entries.emplace(it, std::string(std::forward<Key>(key)), std::move(value));
}
} // namespace

void ke_entries_put(Entries &entries, std::string_view key, KeParserVal &&value)
{
  put_entry(entries, key, std::move(value));
}

void ke_entries_put(Entries &entries, std::string &&key, KeParserVal &&value)
{
  put_entry(entries, std::move(key), std::move(value));
}

// Handle -------------------------------------------------------------------------------

KeParserVal &KeParserVal::operator=(KeParserVal &&other) noexcept
{
  if (this != &other)
  {
    // The old value may own `other` (a member moved out of its own dictionary): take
    // the other first, delete the old value last.
    Value *old = std::exchange(val, std::exchange(other.val, nullptr));
    delete old;
  }
  return *this;
}

void KeParserVal::reset()
{
  replace(nullptr);
}

void KeParserVal::replace(Value *fresh)
{
  Value *old = std::exchange(val, fresh);
  delete old;
}

const Value &KeParserVal::value() const
{
  return val ? *val : Value::null();
}

void KeParserVal::assign(const KeParserVal &other)
{
  if (this == &other)
    return;
  const Value &src = other.value();
  if (src.isNull())
  {
    reset();
    return;
  }
  if (val && val->assign(src))
    return;
  // Built before the old value goes: the other may live inside it.
  replace(make_value_like(src));
}

bool KeParserVal::isNull() const
{
  return value().isNull();
}
bool KeParserVal::isInt() const
{
  return value().isInt();
}
bool KeParserVal::isFloat() const
{
  return value().isFloat();
}
bool KeParserVal::isBool() const
{
  return value().isBool();
}
bool KeParserVal::isString() const
{
  return value().isString();
}
bool KeParserVal::isDict() const
{
  return value().isDict();
}
bool KeParserVal::isArray() const
{
  return value().isArray();
}
int64_t KeParserVal::asInt64() const
{
  return value().asInt64();
}
float KeParserVal::asFloat() const
{
  return value().asFloat();
}
bool KeParserVal::asBool() const
{
  return value().asBool();
}
std::string KeParserVal::toString() const
{
  return value().toString();
}
const KeBytes &KeParserVal::bytes() const
{
  return value().bytes();
}
const Entries &KeParserVal::entries() const
{
  return value().entries();
}
Entries &KeParserVal::entries()
{
  return val ? val->entries() : scratch_entries();
}
const Elements &KeParserVal::elements() const
{
  return value().elements();
}
Elements &KeParserVal::elements()
{
  return val ? val->elements() : scratch_elements();
}
bool KeParserVal::has(std::string_view key) const
{
  return value().has(key);
}
const KeParserVal &KeParserVal::get(std::string_view key) const
{
  return value().get(key);
}

void KeParserVal::remove(std::string_view key)
{
  if (val)
    val->remove(key);
}

KeParserVal &KeParserVal::member(std::string_view key)
{
  if (!isDict())
    replace(new ValueD(std::make_shared<Entries>()));
  return val->member(key);
}

void KeParserVal::setInt(int64_t v)
{
  if (auto *i = dynamic_cast<ValueI *>(val))
    i->setInt(v);
  else
    replace(new ValueI(v));
}

void KeParserVal::setFloat(float v)
{
  if (auto *f = dynamic_cast<ValueF *>(val))
    f->setFloat(v);
  else
    replace(new ValueF(v));
}

void KeParserVal::setBool(bool v)
{
  if (auto *b = dynamic_cast<ValueB *>(val))
    b->setBool(v);
  else
    replace(new ValueB(v));
}

void KeParserVal::setString(const char *text)
{
  setString(text ? std::string_view(text) : std::string_view());
}
void KeParserVal::setString(std::string_view text)
{
  setString(text.data(), text.size());
}
void KeParserVal::setString(const KeBytes &bytes)
{
  setString(bytes.data(), bytes.size());
}

void KeParserVal::setString(KeBytes &&bytes)
{
  if (auto *s = dynamic_cast<ValueS *>(val))
    s->setString(std::move(bytes));
  else
    replace(new ValueS(std::make_shared<KeBytes>(std::move(bytes))));
}

void KeParserVal::setString(const void *data, size_t size)
{
  if (auto *s = dynamic_cast<ValueS *>(val))
  {
    s->setString(data, size);
    return;
  }
  const uint8_t *p = static_cast<const uint8_t *>(data);
  replace(new ValueS(std::make_shared<KeBytes>(p, p + size)));
}

void KeParserVal::shareString(std::shared_ptr<KeBytes> bytes)
{
  if (!bytes)
    bytes = std::make_shared<KeBytes>();
  if (auto *s = dynamic_cast<ValueS *>(val))
    s->shareString(std::move(bytes));
  else
    replace(new ValueS(std::move(bytes)));
}

void KeParserVal::setEntries(const Entries &entries)
{
  if (auto *d = dynamic_cast<ValueD *>(val))
    d->setEntries(entries);
  else
    replace(new ValueD(std::make_shared<Entries>(entries)));
}

void KeParserVal::shareEntries(std::shared_ptr<Entries> entries)
{
  if (!entries)
    entries = std::make_shared<Entries>();
  if (auto *d = dynamic_cast<ValueD *>(val))
    d->shareEntries(std::move(entries));
  else
    replace(new ValueD(std::move(entries)));
}

void KeParserVal::setElements(const Elements &elements)
{
  if (auto *a = dynamic_cast<ValueA *>(val))
    a->setElements(elements);
  else
    replace(new ValueA(std::make_shared<Elements>(elements)));
}

void KeParserVal::shareElements(std::shared_ptr<Elements> elements)
{
  if (!elements)
    elements = std::make_shared<Elements>();
  if (auto *a = dynamic_cast<ValueA *>(val))
    a->shareElements(std::move(elements));
  else
    replace(new ValueA(std::move(elements)));
}

// Parser base ----------------------------------------------------------------------------

bool KeParser::parseRange(const void *data, size_t size)
{
  if (size == 0)
    return false;
  if (size > UINT32_MAX)
    return false; // the remaining count is 32-bit: a longer input would be read cut short
  const uint8_t *cursor = static_cast<const uint8_t *>(data);
  uint32_t remaining = uint32_t(size);
  return parse(cursor, remaining, root);
}

bool KeParser::parseString(std::string_view text)
{
  return parseRange(text.data(), text.size());
}

bool KeParser::parseBytes(const KeBytes &bytes)
{
  return parseRange(bytes.data(), bytes.size());
}

bool KeParser::parseFile(const KePath &path)
{
  KeBytes bytes;
  if (!ke_read_file(path, bytes))
    return false;
  return parseRange(bytes.data(), bytes.size());
}
