#include "prog/daruRoda/marlet/bindMarletEx/bindUtf8.h"

#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/engine/log/log.h"
#include "script/stdlib/sdModules.h"

#include <limits.h>
#include <string.h>

#include <mutex>

namespace
{
const char SLICE_PARAM_COUNT_ERROR[] = "utf8.slice: expected one or 2 params";
const char SLICE_START_ERROR[] = "utf8.slice: expected integer as first param";
const char SLICE_END_ERROR[] = "utf8.slice: expected integer as second param";
const char INDEXOF_PARAMS_ERROR[] = "utf8.indexof expected params: (substring [, startIndex])";

// DynString counts in 32 bits and appends take an int: a kept text stops before this many
// bytes, always at a character boundary, so the text stays well-formed.
constexpr size_t MAX_KEPT_BYTES = size_t(INT_MAX) - 1;

bool is_continuation(unsigned char byte)
{
  return (byte & 0xC0) == 0x80;
}

// The length a lead byte announces; a byte that begins no sequence counts as one byte.
int sequence_length(unsigned char lead)
{
  if (lead >= 0xC0 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF7)
    return 4;
  return 1;
}

// Decodes one character of a well-formed text.
uint32_t decode_checked(const char *p, int length)
{
  const unsigned char *b = (const unsigned char *)p;
  switch (length)
  {
  case 2: return uint32_t(b[0] & 0x1F) << 6 | (b[1] & 0x3F);
  case 3: return uint32_t(b[0] & 0x0F) << 12 | uint32_t(b[1] & 0x3F) << 6 | (b[2] & 0x3F);
  case 4: return uint32_t(b[0] & 0x07) << 18 | uint32_t(b[1] & 0x3F) << 12 | uint32_t(b[2] & 0x3F) << 6 | (b[3] & 0x3F);
  default: return b[0];
  }
}

int encode(uint32_t codePoint, char out[4])
{
  if (codePoint < 0x80)
  {
    out[0] = char(codePoint);
    return 1;
  }
  if (codePoint < 0x800)
  {
    out[0] = char(0xC0 | codePoint >> 6);
    out[1] = char(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000)
  {
    out[0] = char(0xE0 | codePoint >> 12);
    out[1] = char(0x80 | (codePoint >> 6 & 0x3F));
    out[2] = char(0x80 | (codePoint & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | codePoint >> 18);
  out[1] = char(0x80 | (codePoint >> 12 & 0x3F));
  out[2] = char(0x80 | (codePoint >> 6 & 0x3F));
  out[3] = char(0x80 | (codePoint & 0x3F));
  return 4;
}

// The length of the character at p (not at the terminator) of a text that may be
// ill-formed: its lead byte and the continuation bytes the lead announces, cut short at the
// first byte that does not continue it. The terminator never continues a character, so the
// walk never leaves the text.
int loose_char_length(const char *p)
{
  const int announced = sequence_length((unsigned char)p[0]);
  int length = 1;
  while (length < announced && is_continuation((unsigned char)p[length]))
    length++;
  return length;
}

// The character the pair of lists maps the text's character at c (length bytes) to: where c
// is first found in from, the character at that position of to; c itself when from lacks it.
// Sets out and outLength; outLength 0 removes the character.
void translate_char(const char *c, int length, const char *from, const char *to, const char *&out, int &outLength)
{
  out = c;
  outLength = length;
  while (*from)
  {
    const int fromLength = loose_char_length(from);
    const int toLength = *to ? loose_char_length(to) : 0;
    if (fromLength == length && memcmp(from, c, size_t(length)) == 0)
    {
      out = to;
      outLength = toLength;
      return;
    }
    from += fromLength;
    to += toLength;
  }
}

int32_t low_32_bits(int64_t value)
{
  return int32_t(uint32_t(uint64_t(value)));
}

Utf8CaseTable upper_to_lower_table;
Utf8CaseTable lower_to_upper_table;
std::once_flag case_tables_built;
} // namespace

// The letters that change case, paired by position: the Latin-1 and Latin Extended-A/B
// letters, Greek, Cyrillic, Armenian, Georgian, Latin Extended Additional, Greek Extended,
// circled and fullwidth Latin. Capital I pairs with dotless i (only the lower-to-upper
// direction is ever consulted for it), and capital sigma pairs first with sigma and later
// with final sigma, so lowering gives final sigma and both sigmas upper-case to capital sigma.
// clang-format off
const char utf8_upper_letters[] =
  "ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØ"
  "ÙÚÛÜÝÞĀĂĄĆĈĊČĎĐĒĔĖĘĚĜĞĠĢ"
  "ĤĦĨĪĬĮ"
  "I"
  "ĲĴĶĹĻĽĿŁŃŅŇŊŌŎŐŒŔŖŘŚŜŞŠŢ"
  "ŤŦŨŪŬŮŰŲŴŶŸŹŻŽƁƂƄƆƇƊƋƎƏƐ"
  "ƑƓƔƖƗƘƜƝƟƠƢƤƧƩƬƮƯƱƲƳƵƷƸƼ"
  "ǄǇǊǍǏǑǓǕǗǙǛǞǠǢǤǦǨǪǬǮǱǴǺǼ"
  "ǾȀȂȄȆȈȊȌȎȐȒȔȖ"
  "ΆΈΉΊΌΎΏΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡ"
  "ΣΤΥΦΧΨΩΪΫΣϢϤϦϨϪϬϮЁЂЃЄЅІЇ"
  "ЈЉЊЋЌЎЏАБВГДЕЖЗИЙКЛМНОПР"
  "СТУФХЦЧШЩЪЫЬЭЮЯѠѢѤѦѨѪѬѮѰ"
  "ѲѴѶѸѺѼѾҀҐҒҔҖҘҚҜҞҠҢҤҦҨҪҬҮ"
  "ҰҲҴҶҸҺҼҾӁӃӇӋӐӒӔӖӘӚӜӞӠӢӤӦ"
  "ӨӪӮӰӲӴӸԱԲԳԴԵԶԷԸԹԺԻԼԽԾԿՀՁ"
  "ՂՃՄՅՆՇՈՉՊՋՌՍՎՏՐՑՒՓՔՕՖ"
  "ႠႡႢႣႤႥႦႧႨႩႪႫႬႭႮႯႰႱႲႳႴႵႶႷ"
  "ႸႹႺႻႼႽႾႿჀჁჂჃჄჅ"
  "ḀḂḄḆḈḊḌḎḐḒḔḖḘḚḜḞḠḢḤḦḨḪḬḮ"
  "ḰḲḴḶḸḺḼḾṀṂṄṆṈṊṌṎṐṒṔṖṘṚṜṞ"
  "ṠṢṤṦṨṪṬṮṰṲṴṶṸṺṼṾẀẂẄẆẈẊẌẎ"
  "ẐẒẔẠẢẤẦẨẪẬẮẰẲẴẶẸẺẼẾỀỂỄỆỈ"
  "ỊỌỎỐỒỔỖỘỚỜỞỠỢỤỦỨỪỬỮỰỲỴỶỸ"
  "ἈἉἊἋἌἍἎἏἘἙἚἛἜἝἨἩἪἫἬἭἮἯἸἹ"
  "ἺἻἼἽἾἿὈὉὊὋὌὍὙὛὝὟὨὩὪὫὬὭὮὯ"
  "ᾈᾉᾊᾋᾌᾍᾎᾏᾘᾙᾚᾛᾜᾝᾞᾟᾨᾩᾪᾫᾬᾭᾮᾯ"
  "ᾸᾹῘῙῨῩ"
  "ⒶⒷⒸⒹⒺⒻⒼⒽⒾⒿⓀⓁⓂⓃⓄⓅⓆⓇⓈⓉⓊⓋⓌⓍ"
  "ⓎⓏ"
  "ＡＢＣＤＥＦＧＨＩＪＫＬＭＮＯＰＱＲＳＴＵＶＷＸ"
  "ＹＺ";

const char utf8_lower_letters[] =
  "àáâãäåæçèéêëìíîïðñòóôõöø"
  "ùúûüýþāăąćĉċčďđēĕėęěĝğġģ"
  "ĥħĩīĭį"
  "ı"
  "ĳĵķĺļľŀłńņňŋōŏőœŕŗřśŝşšţ"
  "ťŧũūŭůűųŵŷÿźżžɓƃƅɔƈɗƌɘəɛ"
  "ƒɠɣɩɨƙɯɲɵơƣƥƨʃƭʈưʊʋƴƶʒƹƽ"
  "ǆǉǌǎǐǒǔǖǘǚǜǟǡǣǥǧǩǫǭǯǳǵǻǽ"
  "ǿȁȃȅȇȉȋȍȏȑȓȕȗ"
  "άέήίόύώαβγδεζηθικλμνξοπρ"
  "στυφχψωϊϋςϣϥϧϩϫϭϯёђѓєѕії"
  "јљњћќўџабвгдежзийклмнопр"
  "стуфхцчшщъыьэюяѡѣѥѧѩѫѭѯѱ"
  "ѳѵѷѹѻѽѿҁґғҕҗҙқҝҟҡңҥҧҩҫҭү"
  "ұҳҵҷҹһҽҿӂӄӈӌӑӓӕӗәӛӝӟӡӣӥӧ"
  "өӫӯӱӳӵӹաբգդեզէըթժիլխծկհձ"
  "ղճմյնշոչպջռսվտրցւփքօֆ"
  "აბგდევზთიკლმნოპჟრსტუფქღყ"
  "შჩცძწჭხჯჰჱჲჳჴჵ"
  "ḁḃḅḇḉḋḍḏḑḓḕḗḙḛḝḟḡḣḥḧḩḫḭḯ"
  "ḱḳḵḷḹḻḽḿṁṃṅṇṉṋṍṏṑṓṕṗṙṛṝṟ"
  "ṡṣṥṧṩṫṭṯṱṳṵṷṹṻṽṿẁẃẅẇẉẋẍẏ"
  "ẑẓẕạảấầẩẫậắằẳẵặẹẻẽếềểễệỉ"
  "ịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ"
  "ἀἁἂἃἄἅἆἇἐἑἒἓἔἕἠἡἢἣἤἥἦἧἰἱ"
  "ἲἳἴἵἶἷὀὁὂὃὄὅὑὓὕὗὠὡὢὣὤὥὦὧ"
  "ᾀᾁᾂᾃᾄᾅᾆᾇᾐᾑᾒᾓᾔᾕᾖᾗᾠᾡᾢᾣᾤᾥᾦᾧ"
  "ᾰᾱῐῑῠῡ"
  "ⓐⓑⓒⓓⓔⓕⓖⓗⓘⓙⓚⓛⓜⓝⓞⓟⓠⓡⓢⓣⓤⓥⓦⓧ"
  "ⓨⓩ"
  "ａｂｃｄｅｆｇｈｉｊｋｌｍｎｏｐｑｒｓｔｕｖｗｘ"
  "ｙｚ";

// clang-format on
static_assert(sizeof(utf8_upper_letters) == 1569 + 1, "641 upper letters");
static_assert(sizeof(utf8_lower_letters) == 1570 + 1, "641 lower letters");

const Utf8CaseTable &utf8_upper_to_lower = upper_to_lower_table;
const Utf8CaseTable &utf8_lower_to_upper = lower_to_upper_table;

int utf8_validate_next(const char *&cursor, const char *end, uint32_t *codePoint)
{
  const unsigned char *b = (const unsigned char *)cursor;
  const unsigned char lead = b[0];
  int length;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0x80)
  {
    length = 1;
    value = lead;
    minimum = 0;
  }
  else if (lead < 0xC0 || lead > 0xF7)
    return utf8_sequence_bad_lead;
  else if (lead < 0xE0)
  {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  }
  else if (lead < 0xF0)
  {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  }
  else
  {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  }
  if (end - cursor < length)
    return utf8_sequence_truncated;
  for (int i = 1; i < length; i++)
  {
    if (!is_continuation(b[i]))
      return utf8_sequence_bad_continuation;
    value = value << 6 | (b[i] & 0x3F);
  }
  if (value < minimum)
    return utf8_sequence_overlong;
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
    return utf8_sequence_out_of_range;
  cursor += length;
  if (codePoint)
    *codePoint = value;
  return utf8_sequence_ok;
}

namespace
{
void fill_case_tables()
{
  const char *upper = utf8_upper_letters;
  const char *lower = utf8_lower_letters;
  const char *upperEnd = upper + strlen(upper);
  const char *lowerEnd = lower + strlen(lower);
  uint32_t upperCode = 0;
  uint32_t lowerCode = 0;
  while (utf8_validate_next(upper, upperEnd, &upperCode) == utf8_sequence_ok &&
         utf8_validate_next(lower, lowerEnd, &lowerCode) == utf8_sequence_ok)
  {
    upper_to_lower_table[upperCode] = lowerCode;
    lower_to_upper_table[lowerCode] = upperCode;
  }
}
} // namespace

void utf8_build_case_tables()
{
  std::call_once(case_tables_built, fill_case_tables);
}

bindmarlet::Utf8::Utf8(const char *source)
{
  if (!source)
    return;
  const char *end = source + strlen(source);
  const char *cursor = source;
  while (cursor < end)
  {
    const char *next = cursor;
    if (utf8_validate_next(next, end) != utf8_sequence_ok || size_t(next - source) > MAX_KEPT_BYTES)
      break;
    cursor = next;
  }
  const size_t kept = size_t(cursor - source);
  if (kept > 0)
    text.append(source, int(kept));
}

bindmarlet::Utf8::Utf8(const Utf8 &other)
{
  text.append(other.text.str(), int(other.text.length()));
  scratch.append(other.scratch.str(), int(other.scratch.length()));
}

int32_t bindmarlet::Utf8::charCount() const
{
  const char *p = text.str();
  const char *end = p + text.length();
  int32_t count = 0;
  for (; p < end; p += sequence_length((unsigned char)*p))
    count++;
  return count;
}

void bindmarlet::Utf8::restartScratch(uint32_t bytes)
{
  scratch.resize(0);
  scratch.setCapacity(bytes + 1);
}

const char *bindmarlet::Utf8::mapCase(const Utf8CaseTable &table, char asciiFrom, char asciiTo)
{
  utf8_build_case_tables();
  restartScratch(text.length());
  const char *p = text.str();
  const char *end = p + text.length();
  while (p < end)
  {
    const int length = sequence_length((unsigned char)*p);
    uint32_t code = decode_checked(p, length);
    if (code < 0x80)
    {
      if (code >= uint32_t(asciiFrom) && code <= uint32_t(asciiTo))
        code ^= 0x20;
    }
    else if (auto found = table.find(code); found != table.end())
      code = found->second;
    char encoded[4];
    scratch.append(encoded, encode(code, encoded));
    p += length;
  }
  return scratch.str();
}

const char *bindmarlet::Utf8::toLower()
{
  return mapCase(utf8_upper_to_lower, 'A', 'Z');
}

const char *bindmarlet::Utf8::toUpper()
{
  return mapCase(utf8_lower_to_upper, 'a', 'z');
}

const char *bindmarlet::Utf8::strtr(const char *from, const char *to)
{
  if (!from || !to)
    return text.str();
  restartScratch(text.length());
  const char *p = text.str();
  const char *end = p + text.length();
  while (p < end)
  {
    const int length = sequence_length((unsigned char)*p);
    const char *out;
    int outLength;
    translate_char(p, length, from, to, out, outLength);
    scratch.append(out, outLength);
    p += length;
  }
  return scratch.str();
}

const char *bindmarlet::Utf8::slice(SDVM *vm)
{
  restartScratch(0);
  const int64_t top = svm_get_top(vm);
  if (top < 2)
  {
    logerr(SLICE_PARAM_COUNT_ERROR);
    return scratch.str();
  }
  if (svm_get_type(vm, 2) != SDTYPE_INTEGER)
  {
    logerr(SLICE_START_ERROR);
    return scratch.str();
  }
  const bool hasEnd = top >= 3;
  if (hasEnd && svm_get_type(vm, 3) != SDTYPE_INTEGER)
  {
    logerr(SLICE_END_ERROR);
    return scratch.str();
  }
  int64_t start = 0;
  int64_t end = 0;
  svm_get_int(vm, 2, &start);
  if (hasEnd)
    svm_get_int(vm, 3, &end);
  return sliceChars(low_32_bits(start), low_32_bits(end), hasEnd);
}

const char *bindmarlet::Utf8::sliceChars(int32_t start, int32_t end, bool hasEnd)
{
  if (start < 0 || end < 0 || !hasEnd)
  {
    const int32_t count = charCount();
    if (start < 0)
      start += count;
    if (end < 0)
      end += count;
    if (!hasEnd)
      end = count;
  }
  // In 64 bits: end - start of two 32-bit values, doubled, overflows 32 bits.
  const int64_t estimate = 2 * (int64_t(end) - int64_t(start));
  restartScratch(estimate > 0 ? uint32_t(estimate < int64_t(text.length()) ? estimate : text.length()) : 0);
  if (end <= 0)
    return scratch.str();
  const char *p = text.str();
  const char *textEnd = p + text.length();
  const char *first = nullptr;
  int32_t index = 0;
  for (; p < textEnd && index < end; index++)
  {
    if (!first && index >= start)
      first = p;
    p += sequence_length((unsigned char)*p);
  }
  if (first)
    scratch.append(first, int(p - first));
  return scratch.str();
}

int32_t bindmarlet::Utf8::indexof(SDVM *vm)
{
  const int64_t top = svm_get_top(vm);
  if (top < 2 || svm_get_type(vm, 2) != SDTYPE_STRING || (top >= 3 && svm_get_type(vm, 3) != SDTYPE_INTEGER))
  {
    logerr(INDEXOF_PARAMS_ERROR);
    return -1;
  }
  const char *bytes = "";
  int64_t length = 0;
  svm_get_string_with_length(vm, 2, &bytes, &length);
  int64_t startIndex = 0;
  if (top >= 3)
    svm_get_int(vm, 3, &startIndex);
  return indexOfBytes(bytes, length, low_32_bits(startIndex));
}

int32_t bindmarlet::Utf8::indexOfBytes(const char *bytes, int64_t length, int32_t startIndex) const
{
  if (startIndex < 0 || length <= 0)
    return -1;
  const char *p = text.str();
  const char *end = p + text.length();
  for (int32_t skipped = 0; skipped < startIndex; skipped++)
  {
    if (p >= end)
      return -1;
    p += sequence_length((unsigned char)*p);
  }
  for (int32_t index = startIndex; p < end; index++)
  {
    // The text's terminator follows its last byte and is no continuation byte.
    if (end - p >= length && memcmp(p, bytes, size_t(length)) == 0 && !is_continuation((unsigned char)p[length]))
      return index;
    p += sequence_length((unsigned char)*p);
  }
  return -1;
}

namespace
{
// The receiver of a raw native: an instance of the class (else the argument-type error is
// raised) that carries its native object (else the wrong-type error the bound members
// raise). Null with the error raised.
bindmarlet::Utf8 *receiver_of(SDVM *vm)
{
  using bindmarlet::Utf8;
  if (!Sdbind::check_instance_arg<Utf8>(vm, 1))
    return nullptr;
  if (Utf8 *self = Sdbind::ClassType<Utf8>::getInstance(vm, 1, false))
    return self;
  svm_raise_error(vm, Sdbind::make_wrong_type_message(vm, 1, Sdbind::class_name_of<Utf8>()).c_str());
  return nullptr;
}
} // namespace

int64_t bindmarlet::Utf8::sdSlice(SDVM *vm)
{
  Utf8 *self = receiver_of(vm);
  if (!self)
    return -1;
  svm_push_string(vm, self->slice(vm), -1);
  return 1;
}

int64_t bindmarlet::Utf8::sdIndexof(SDVM *vm)
{
  Utf8 *self = receiver_of(vm);
  if (!self)
    return -1;
  const int32_t index = self->indexof(vm);
  if (index < 0)
    svm_push_null(vm);
  else
    svm_push_int(vm, index);
  return 1;
}

void bindmarlet::bind_utf8(SdModules &modules)
{
  Sdbind::ClassBinder<Utf8> binder(modules.getVM(), "utf8");
  binder.bindConstructor(Sdbind::constructWithString<Utf8>, 2)
      .bindMethod("_tostring", &Utf8::str, 1)
      .bindMethod("str", &Utf8::str, 1)
      .bindMethod("charCount", &Utf8::charCount, 1)
      .bindMethod("strtr", &Utf8::strtr, 3)
      .bindMethod("toLower", &Utf8::toLower, 1)
      .bindMethod("toUpper", &Utf8::toUpper, 1)
      .bindNativeMethod("slice", &Utf8::sdSlice, -2)
      .bindNativeMethod("indexof", &Utf8::sdIndexof, -2);
  if (!binder.isOk())
  {
    logerr("utf8: the class could not be bound");
    return;
  }
  // A second registration is refused by the manager and changes nothing: nothing to report.
  modules.addNativeModule("utf8", binder.getClassObject());
}
