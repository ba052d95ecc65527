/*
 * Turns a texture's settings into a short code string after a '?' in its name, and back, and also
 * stores them in a DataBlock. encode() and write() leave out values that equal the defaults, and
 * decode() and read() begin with setDefault(), so the defaults in these places must stay in step.
 * Text is parsed in one place, scan_codes(), which decodeData() uses to fill the record and
 * findBaseTexName() only to locate the base name. isValid() guards encode(), write() and the
 * decoded result, while read() merely logs. baseTex is owned by the record and lives on
 * string_heap.
 */
#include "prog/engine/ioSys/textureMetaData.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <string>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
// Filter letters from index 1, addressing letters from index 7, anisotropy functions from 12.
constexpr const char CODE_LETTERS[] = ":dsbnplwmcboimda";
// Letters repeat between groups: 'm' is mirror (7 + 1) and mul (12 + 1), 'b' is best (1 + 2) and
// border (7 + 3). A look-up therefore names its group by start and count.
constexpr int FILTER_AT = 1, FILTER_COUNT = 6;
constexpr int ADDR_AT = 7, ADDR_COUNT = 5;
constexpr int AFUNC_AT = 12, AFUNC_COUNT = 4;

const char *const ADDR_NAMES[ADDR_COUNT] = {"wrap", "mirror", "clamp", "border", "mirrorOnce"};
const char *const FILTER_NAMES[FILTER_COUNT] = {"default", "smooth", "best", "none", "point", "linear"};
const char *const AFUNC_NAMES[AFUNC_COUNT] = {"min", "mul", "div", "abs"};

const uint32_t ADDR_CODES[8] = {1, 2, 3, 4, 5, 0, 0, 0};
const uint32_t TEX_FILTER_CODES[8] = {2, 2, 3, 5, 1, 2, 0, 0};
const uint32_t MIP_FILTER_CODES[8] = {3, 3, 3, 1, 2, 3, 0, 0};

const TextureMetaData &default_record()
{
  static const TextureMetaData record;
  return record;
}

char letter(int at, int count, unsigned v) { return v < unsigned(count) ? CODE_LETTERS[at + v] : '?'; }

// Matches case exactly, although the code letters before the arguments are accepted in either
// case. The end of the text matches nothing and gives -1.
int letter_value(int at, int count, char c)
{
  for (int i = 0; i < count; i++)
    if (CODE_LETTERS[at + i] == c)
      return i;
  return -1;
}

// Decimal digits at p, saturating at INT_MAX; false without a digit.
bool read_decimal(const char *&p, long &out)
{
  if (*p < '0' || *p > '9')
    return false;
  long v = 0;
  // The limit is tested before multiplying: 214748363 * 10 + 9 still fits an int, and once v is
  // INT_MAX it stays there however many digits follow.
  for (; *p >= '0' && *p <= '9'; p++)
    v = v > (INT_MAX - 9) / 10 ? INT_MAX : v * 10 + (*p - '0');
  out = v;
  return true;
}

bool read_hex(const char *&p, int digits, uint32_t &out)
{
  uint32_t v = 0;
  for (int i = 0; i < digits; i++)
  {
    const int d = bytecodec::hex_digit_value(p[i]);
    if (d < 0)
      return false;
    v = v << 4 | uint32_t(d);
  }
  p += digits;
  out = v;
  return true;
}

// Keeps hqMip <= mqMip <= lqMip by raising the later ones. mqMip goes first because lqMip is
// compared with its new value: 5, 1, 2 becomes 5, 5, 5.
void raise_mips(TextureMetaData &r)
{
  if (r.mqMip < r.hqMip)
    r.mqMip = r.hqMip;
  if (r.lqMip < r.mqMip)
    r.lqMip = r.mqMip;
}

// Reads every code of text into rec. Returns -1, or the offset of the failing character. With
// base_at, the offset of an "S" code's argument is stored there (-1 when none).
int scan_codes(const char *text, TextureMetaData &rec, bool take_base, int *base_at)
{
  if (base_at)
    *base_at = -1;
  const char *p = text;
  while (*p)
  {
    const char *code = p++;
    switch (to_upper_char((unsigned char)*code))
    {
      case 'A':
      {
        int v[3], n = 0;
        // Takes one to three axis letters; a missing one repeats the last given, so "Awc" gives U
        // wrap and V and W clamp. Arguments are lower case, so in "AwMn" the M ends the list and
        // starts the next code.
        while (n < 3 && (v[n] = letter_value(ADDR_AT, ADDR_COUNT, *p)) >= 0)
          n++, p++;
        if (n == 0)
          return int(p - text);
        rec.addrU = unsigned(v[0]);
        rec.addrV = unsigned(n >= 2 ? v[1] : v[0]);
        rec.addrW = unsigned(n == 3 ? v[2] : n == 2 ? v[1] : v[0]);
        break;
      }
      case 'B':
      {
        uint32_t c;
        if (!read_hex(p, 8, c))
          return int(p - text);
        rec.borderColor.u = c;
        break;
      }
      case 'F':
      case 'M':
      {
        const int v = letter_value(FILTER_AT, FILTER_COUNT, *p);
        const bool mip = to_upper_char((unsigned char)*code) == 'M';
        if (v < 0 || (!mip && v == TextureMetaData::FILT_LINEAR) ||
            (mip && (v == TextureMetaData::FILT_SMOOTH || v == TextureMetaData::FILT_BEST)))
          return int(p - text);
        p++;
        if (mip)
          rec.mipFilterMode = unsigned(v);
        else
          rec.texFilterMode = unsigned(v);
        break;
      }
      case 'L':
      {
        const bool neg = *p == '-';
        if (*p == '-' || *p == '+')
          p++;
        long v;
        if (!read_decimal(p, v))
          return int(p - text);
        // Only the low 16 bits are kept: L-500 gives -500, but L40000 gives -25536.
        rec.lodBias = int16_t(uint16_t(uint32_t(neg ? -v : v)));
        break;
      }
      case 'N':
      {
        const int f = letter_value(AFUNC_AT, AFUNC_COUNT, *p);
        if (f < 0)
          return int(p - text);
        p++;
        long v;
        if (!read_decimal(p, v))
          return int(p - text);
        rec.aniFunc = unsigned(f);
        // Capped rather than cut to 16 bits, or 65537 would come out as a valid 1; the capped
        // value fails isValid().
        rec.anisotropy = uint16_t(v > 0xFFFF ? 0xFFFF : v);
        break;
      }
      case 'Q':
      {
        long v;
        if (!read_decimal(p, v))
          return int(p - text);
        // Levels not given keep what the record had, by default 1 and 2, and are then raised: Q3
        // gives 3, 3, 3 and Q0-4 gives 0, 4, 4.
        rec.hqMip = unsigned(v > 15 ? 15 : v);
        if (*p == '-')
        {
          p++;
          if (!read_decimal(p, v))
            return int(p - text);
          rec.mqMip = unsigned(v > 15 ? 15 : v);
          if (*p == '-')
          {
            p++;
            if (!read_decimal(p, v))
              return int(p - text);
            rec.lqMip = unsigned(v > 15 ? 15 : v);
          }
        }
        raise_mips(rec);
        break;
      }
      case 'U':
      {
        long v;
        if (!read_decimal(p, v))
          return int(p - text);
        rec.stubTexIdx = unsigned(v > 15 ? 15 : v);
        break;
      }
      case 'V':
      {
        uint32_t v;
        if (!read_hex(p, 4, v))
          return int(p - text);
        rec.iesScale = uint16_t(v);
        break;
      }
      case 'P':
      case 'T':
      case 'X':
      case 'Z':
      {
        if (*p != '0' && *p != '1')
          return int(p - text);
        const bool on = *p++ == '1';
        const int c = to_upper_char((unsigned char)*code);
        const uint16_t bit = c == 'P'   ? TextureMetaData::FLG_NONPOW2
                             : c == 'T' ? TextureMetaData::FLG_OPTIMIZE
                             : c == 'X' ? TextureMetaData::FLG_OVERRIDE
                                        : TextureMetaData::FLG_PACK;
        rec.flags = uint16_t(on ? rec.flags | bit : rec.flags & ~bit);
        break;
      }
      case 'D': rec.flags |= TextureMetaData::FLG_CODE_D; break;
      case 'R': rec.flags |= TextureMetaData::FLG_IES_ROTATION; break;
      case '<': rec.codeLess = 1; break;
      case '>': rec.codeGreater = 1; break;
      // The base name runs to the end of the text, so S has to be the last code. The old pointer
      // is overwritten without being freed, so rec must come in with a null baseTex, as after
      // setDefault().
      case 'S':
        if (base_at)
          *base_at = int(p - text);
        if (take_base && *p)
          rec.baseTex = strdup_with_allocator(p, string_heap);
        return -1;
      default: return int(code - text);
    }
  }
  return -1;
}

// encode() uses buffer 0 and decode() buffer 1 when the caller gives none, so a result holds until
// the next such call of the same kind. Callers on several threads need their own DynString.
DynString &shared_output(int which)
{
  static DynString *out[2] = {new DynString(), new DynString()};
  return *out[which];
}
} // namespace

TextureMetaData::~TextureMetaData()
{
  if (baseTex)
    string_heap->free(baseTex);
}

// Frees the base name first, so baseTex must be null or a string_heap block on entry.
void TextureMetaData::setDefault()
{
  if (baseTex)
    string_heap->free(baseTex);
  addrU = addrV = addrW = ADDR_WRAP;
  hqMip = 0, mqMip = 1, lqMip = 2;
  aniFunc = AFUNC_MUL;
  anisotropy = 1;
  flags = FLG_OPTIMIZE | FLG_PACK;
  borderColor.u = 0;
  lodBias = 0;
  texFilterMode = mipFilterMode = FILT_DEFAULT;
  stubTexIdx = 0, codeLess = 0, codeGreater = 0;
  iesScale = 0;
  baseTex = nullptr;
}

// Addressing modes and mip levels are not checked. Anisotropy 16 passes and 17 does not; 0 passes
// except with AFUNC_DIV.
bool TextureMetaData::isValid() const
{
  return aniFunc <= AFUNC_ABS && anisotropy <= 16 && !(aniFunc == AFUNC_DIV && anisotropy == 0) && flags < 64 &&
         texFilterMode != FILT_LINEAR && mipFilterMode != FILT_SMOOTH && mipFilterMode != FILT_BEST;
}

bool TextureMetaData::sameAs(const TextureMetaData &o) const
{
  return addrU == o.addrU && addrV == o.addrV && addrW == o.addrW && hqMip == o.hqMip && mqMip == o.mqMip && lqMip == o.lqMip &&
         aniFunc == o.aniFunc && anisotropy == o.anisotropy && flags == o.flags && borderColor.u == o.borderColor.u &&
         lodBias == o.lodBias && texFilterMode == o.texFilterMode && mipFilterMode == o.mipFilterMode &&
         stubTexIdx == o.stubTexIdx && codeLess == o.codeLess && codeGreater == o.codeGreater && iesScale == o.iesScale &&
         (baseTex && o.baseTex ? strcmp(baseTex, o.baseTex) == 0 : baseTex == o.baseTex);
}

bool TextureMetaData::isDefault() const
{
  const TextureMetaData &d = default_record();
  return !baseTex && sameAs(d);
}

// A default record returns name itself and leaves out untouched; an invalid one returns nullptr.
// Otherwise the result lives in out or the shared buffer. Clamp on all axes with mips 1, 1, 2
// turns "tex" into "tex?AcQ1".
const char *TextureMetaData::encode(const char *name, DynString *out) const
{
  if (isDefault())
    return name;
  if (!isValid())
    return nullptr;
  DynString &s = out ? *out : shared_output(0);
  std::string codes;
  char b[64];
  if (texFilterMode != FILT_DEFAULT)
    codes += 'F', codes += letter(FILTER_AT, FILTER_COUNT, texFilterMode);
  if (mipFilterMode != FILT_DEFAULT)
    codes += 'M', codes += letter(FILTER_AT, FILTER_COUNT, mipFilterMode);
  if ((addrU == ADDR_BORDER || addrV == ADDR_BORDER || addrW == ADDR_BORDER) && borderColor.u)
    snprintf(b, sizeof(b), "B%08x", borderColor.u), codes += b;
  if (lodBias)
    snprintf(b, sizeof(b), "L%d", int(lodBias)), codes += b;
  if (addrU != ADDR_WRAP || addrV != ADDR_WRAP || addrW != ADDR_WRAP)
  {
    codes += 'A', codes += letter(ADDR_AT, ADDR_COUNT, addrU);
    // Follows the reader's repeat rule: U wrap with V and W clamp gives "Awc", while U and V clamp
    // with W wrap needs "Accw".
    if (!(addrU == addrV && addrV == addrW))
    {
      codes += letter(ADDR_AT, ADDR_COUNT, addrV);
      if (addrW != addrV)
        codes += letter(ADDR_AT, ADDR_COUNT, addrW);
    }
  }
  if (!(hqMip == 0 && mqMip == 1 && lqMip == 2))
  {
    snprintf(b, sizeof(b), "Q%u", unsigned(hqMip)), codes += b;
    // Levels are read by position, so mqMip is written even at 1 when lqMip follows: 0, 1, 3 gives
    // Q0-1-3, and 1, 1, 2 just Q1.
    if (!(mqMip == 1 && lqMip == 2))
      snprintf(b, sizeof(b), "-%u", unsigned(mqMip)), codes += b;
    if (lqMip != 2)
      snprintf(b, sizeof(b), "-%u", unsigned(lqMip)), codes += b;
  }
  if (!(aniFunc == AFUNC_MUL && anisotropy == 1))
    snprintf(b, sizeof(b), "N%c%u", letter(AFUNC_AT, AFUNC_COUNT, aniFunc), unsigned(anisotropy)), codes += b;
  if (stubTexIdx)
    snprintf(b, sizeof(b), "U%02u", unsigned(stubTexIdx)), codes += b;
  if (!(flags & FLG_OPTIMIZE))
    codes += "T0";
  if (!(flags & FLG_PACK))
    codes += "Z0";
  if (flags & FLG_NONPOW2)
    codes += "P1";
  if (flags & FLG_CODE_D)
    codes += "D";
  if (flags & FLG_OVERRIDE)
    codes += "X1";
  if (flags & FLG_IES_ROTATION)
    codes += "R";
  if (iesScale)
    snprintf(b, sizeof(b), "V%04x", unsigned(iesScale)), codes += b;
  // Must come last, since the reader takes all that follows S as the name.
  if (baseTex && *baseTex)
    codes += 'S', codes += baseTex;
  // Assembled apart from s, so name may point into the buffer about to be overwritten.
  const std::string whole = std::string(name ? name : "") + "?" + codes;
  s.assign(whole.c_str());
  return s.str();
}

// Accepts the codes alone or a whole name, of which it takes the part after the last '?'. On
// failure the record keeps what was read before the bad character.
bool TextureMetaData::decodeData(const char *text, bool take_base_tex)
{
  setDefault();
  const char *q = strrchr(text, '?');
  const char *codes = q ? q + 1 : text;
  const int err = scan_codes(codes, *this, take_base_tex, nullptr);
  if (err >= 0)
  {
    logerr("invalid file string <%s> at %d", text, int(codes - text) + err);
    return false;
  }
  // Codes can be well formed and still be refused, as Nd0 (div with 0). No single character is to
  // blame, so the end of the text is reported.
  if (!isValid())
  {
    logerr("invalid file string <%s> at %d", text, int(strlen(text)));
    return false;
  }
  return true;
}

const char *TextureMetaData::decode(const char *name, DynString *out)
{
  DynString &s = out ? *out : shared_output(1);
  const char *q = strrchr(name, '?');
  // A name without codes is returned as it is, leaving out untouched, and the record becomes
  // default.
  if (!q)
  {
    setDefault();
    return name;
  }
  if (!decodeData(q, true))
  {
    logerr("error while decoding string %s", name);
    return nullptr;
  }
  const std::string plain(name, size_t(q - name));
  s.assign(plain.c_str());
  return s.str();
}

// Returns a pointer into name, so it lives no longer than name does. The codes are scanned
// properly because an s may be an argument, as in "Fs". For "a?AcSb" the S argument is at offset 3
// of the codes, giving "b".
const char *TextureMetaData::findBaseTexName(const char *name)
{
  const char *q = name ? strrchr(name, '?') : nullptr;
  if (!q || !q[1])
    return nullptr;
  TextureMetaData scratch;
  int base = -1;
  const int err = scan_codes(q + 1, scratch, false, &base);
  if (err >= 0)
  {
    logerr("invalid file string <%s> at %d", name, int(q + 1 - name) + err);
    return nullptr;
  }
  return base >= 0 ? q + 1 + base : nullptr;
}

unsigned TextureMetaData::addrModeFromName(const char *name, unsigned def)
{
  if (!name)
    return def;
  for (int i = 0; i < ADDR_COUNT; i++)
    if (str_icmp(name, ADDR_NAMES[i]) == 0)
      return unsigned(i);
  logdbg("invalid addressing mode <%s>", name);
  // An unknown name gives wrap, not def; def is for an absent one.
  return ADDR_WRAP;
}

unsigned TextureMetaData::filterModeFromName(const char *name, unsigned def, bool for_mip)
{
  if (!name)
    return def;
  for (int i = 0; i < FILTER_COUNT; i++)
  {
    if (str_icmp(name, FILTER_NAMES[i]) != 0)
      continue;
    // A known name on the wrong side, such as "linear" for a texture filter, ends in the log and
    // FILT_DEFAULT like an unknown one.
    const bool texOnly = i == FILT_SMOOTH || i == FILT_BEST;
    const bool mipOnly = i == FILT_LINEAR;
    if ((for_mip && !texOnly) || (!for_mip && !mipOnly))
      return unsigned(i);
  }
  logdbg("invalid filtering mode <%s> for %s", name, for_mip ? "mip" : "tex");
  return FILT_DEFAULT;
}

uint32_t TextureMetaData::addrModeCode(uint32_t mode) { return mode < 8 ? ADDR_CODES[mode] : 0; }
uint32_t TextureMetaData::texFilterCode() const { return TEX_FILTER_CODES[texFilterMode & 7]; }
uint32_t TextureMetaData::mipFilterCode() const { return MIP_FILTER_CODES[mipFilterMode & 7]; }

void TextureMetaData::read(const DataBlock &blk, const char *sub_block_name)
{
  setDefault();
  const DataBlock *sub = blk.getBlockByName(sub_block_name);
  // Each key is looked up on its own: the sub-block wins if it has the key, then blk, so the
  // sub-block need only hold overrides.
  auto from = [&](const char *key) -> const DataBlock * {
    if (sub && sub->findParam(sub->findNameId(key)) >= 0)
      return sub;
    if (blk.findParam(blk.findNameId(key)) >= 0)
      return &blk;
    return nullptr;
  };
  auto str = [&](const char *key) -> const char * {
    const DataBlock *b = from(key);
    return b ? b->getStr(key, nullptr) : nullptr;
  };
  auto integer = [&](const char *key, int def) {
    const DataBlock *b = from(key);
    return b ? b->getInt(key, def) : def;
  };
  auto real = [&](const char *key, float def) {
    const DataBlock *b = from(key);
    return b ? b->getReal(key, def) : def;
  };
  auto boolean = [&](const char *key, bool def) {
    const DataBlock *b = from(key);
    return b ? b->getBool(key, def) : def;
  };
  const unsigned addr = addrModeFromName(str("addr"), ADDR_WRAP);
  addrU = addrModeFromName(str("addrU"), addr);
  addrV = addrModeFromName(str("addrV"), addr);
  addrW = addrModeFromName(str("addrW"), addr);
  hqMip = unsigned(integer("hqMip", 0)) & 15;
  mqMip = unsigned(integer("mqMip", 1)) & 15;
  lqMip = unsigned(integer("lqMip", 2)) & 15;
  raise_mips(*this);
  const int aniso = integer("anisotropy", -1);
  // An unknown name leaves min. With no name, a given anisotropy of 0 or more selects abs, and
  // otherwise mul stays the default.
  if (const char *f = str("aniFunc"))
  {
    aniFunc = AFUNC_MIN;
    bool known = false;
    for (int i = 0; i < AFUNC_COUNT && !known; i++)
      if (str_icmp(f, AFUNC_NAMES[i]) == 0)
        aniFunc = unsigned(i), known = true;
    if (!known)
      logdbg("invalid anisotropic function <%s>", f);
  }
  else
    aniFunc = aniso >= 0 && from("anisotropy") ? AFUNC_ABS : AFUNC_MUL;
  anisotropy = uint16_t(integer("anisotropy", 1));
  texFilterMode = filterModeFromName(str("texFilterMode"), FILT_DEFAULT, false);
  mipFilterMode = filterModeFromName(str("mipFilterMode"), FILT_DEFAULT, true);
  {
    const DataBlock *b = from("borderColor");
    borderColor = b ? b->getE3dcolor("borderColor", E3DCOLOR{0}) : E3DCOLOR{0};
  }
  // Held in thousandths: 0.5 becomes 500.
  lodBias = int16_t(int32_t(real("lodBias", 0.f) * 1000.f));
  stubTexIdx = unsigned(integer("stubTexIdx", 0)) & 15;
  uint16_t f = 0;
  f |= boolean("nonPow2", false) ? FLG_NONPOW2 : 0;
  f |= boolean("optimize", true) ? FLG_OPTIMIZE : 0;
  f |= boolean("pack", true) ? FLG_PACK : 0;
  f |= boolean("override", false) ? FLG_OVERRIDE : 0;
  f |= boolean("iesRotation", false) ? FLG_IES_ROTATION : 0;
  flags = f;
  // Held as a signed offset from 1 in steps of 1/2048: 1.5 gives 1024, and 0.5 gives -1024, kept
  // as 64512.
  iesScale = uint16_t(int32_t(real("iesScale", 1.f) * 2048.f - 2048.f));
  const char *base = str("baseTex");
  baseTex = base && *base ? strdup_with_allocator(base, string_heap) : nullptr;
  if (!isValid())
    logdbg("invalid TextureMetaData read from datablock");
}

// An invalid record leaves blk as it was; a valid one clears it before storing anything.
void TextureMetaData::write(DataBlock &blk) const
{
  if (!isValid())
  {
    logdbg("cannot write invalid TextureMetaData to datablock");
    return;
  }
  blk.clearData();
  if (addrU != ADDR_WRAP || addrV != ADDR_WRAP || addrW != ADDR_WRAP)
  {
    // read() takes "addr" for the axes without a key, so equal U and V need one entry, plus W when
    // it differs.
    if (addrU == addrV)
    {
      blk.setStr("addr", ADDR_NAMES[addrU % ADDR_COUNT]);
      if (addrW != addrU)
        blk.setStr("addrW", ADDR_NAMES[addrW % ADDR_COUNT]);
    }
    else
    {
      blk.setStr("addrU", ADDR_NAMES[addrU % ADDR_COUNT]);
      blk.setStr("addrV", ADDR_NAMES[addrV % ADDR_COUNT]);
      blk.setStr("addrW", ADDR_NAMES[addrW % ADDR_COUNT]);
    }
  }
  if (hqMip != 0)
    blk.setInt("hqMip", int(hqMip));
  if (mqMip != 1)
    blk.setInt("mqMip", int(mqMip));
  if (lqMip != 2)
    blk.setInt("lqMip", int(lqMip));
  // The function is written even when it is mul: with anisotropy 4 alone, read() would choose abs.
  if (aniFunc != AFUNC_MUL || anisotropy != 1)
  {
    blk.setStr("aniFunc", AFUNC_NAMES[aniFunc % AFUNC_COUNT]);
    if (anisotropy != 1)
      blk.setInt("anisotropy", int(anisotropy));
  }
  if (texFilterMode != FILT_DEFAULT)
    blk.setStr("texFilterMode", FILTER_NAMES[texFilterMode % FILTER_COUNT]);
  if (mipFilterMode != FILT_DEFAULT)
    blk.setStr("mipFilterMode", FILTER_NAMES[mipFilterMode % FILTER_COUNT]);
  if (borderColor.u)
    blk.setE3dcolor("borderColor", borderColor);
  if (lodBias)
    blk.setReal("lodBias", float(lodBias) * 0.001f);
  if (stubTexIdx)
    blk.setInt("stubTexIdx", int(stubTexIdx));
  if (flags & FLG_NONPOW2)
    blk.setBool("nonPow2", true);
  if (!(flags & FLG_OPTIMIZE))
    blk.setBool("optimize", false);
  if (!(flags & FLG_PACK))
    blk.setBool("pack", false);
  if (flags & FLG_OVERRIDE)
    blk.setBool("override", true);
  if (flags & FLG_IES_ROTATION)
    blk.setBool("iesRotation", true);
  // Taken as int16_t so that 64512 is -1024 and gives 0.5 again.
  if (iesScale)
    blk.setReal("iesScale", float(int16_t(iesScale)) / 2048.f + 1.f);
  if (baseTex && *baseTex)
    blk.setStr("baseTex", baseTex);
}
