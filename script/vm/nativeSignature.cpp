/*
 * Converts between the plain declaration that the text parser and printer work on and the
 * signature that holds its strings as script values. Parsing fills a FunctionTypeDecl first and
 * copies it over only on success; printing rebuilds one from the signature and hands it to the
 * same text code. The three parameter lists run in parallel and must keep equal lengths.
 */
#include "script/vm/nativeSignature.h"

#include <string>

#include "script/vm/functionTypes.h"

namespace
{
// The stored length sets the size, not a terminator. A value that is not a string gives an empty
// text.
std::string text_of(const tagSDObject &v)
{
  return v.type == SDTYPE_STRING ? std::string(v.string->chars, size_t(v.string->length)) : std::string();
}

void set_string(ValueRef &ref, VmSharedState *ss, const std::string &text)
{
  tagSDObject s = make_string(ss, text.data(), int64_t(text.size()));
  ref.assign(s);
}
} // namespace

bool parse_function_type_string(VmSharedState *ss, const char *text, NativeFunctionSignature &sig, int &errorPos,
                                ValueRef &errorMessage)
{
  FunctionTypeDecl decl;
  std::string message;
  // A failure returns before sig is touched; only errorPos and errorMessage carry a result.
  if (!parse_function_type_text(text, decl, errorPos, message))
  {
    set_string(errorMessage, ss, message);
    return false;
  }
  set_string(sig.name, ss, decl.name);
  sig.returnMask = decl.returnMask;
  sig.objectMask = decl.objectMask;
  sig.requiredCount = decl.requiredCount;
  sig.varargsMask = decl.varargsMask;
  sig.pure = decl.pure;
  sig.nodiscard = decl.nodiscard;
  // Entries are appended, so a signature that already had parameters would keep them in front of
  // the new ones.
  for (size_t i = 0; i < decl.paramNames.size(); i++)
  {
    sig.paramNames.push_back(make_string(ss, decl.paramNames[i].data(), int64_t(decl.paramNames[i].size())));
    sig.paramMasks.push_back(decl.paramMasks[i]);
    sig.defaults.push_back(decl.hasDefault[i] ? make_string(ss, decl.defaults[i].data(), int64_t(decl.defaults[i].size()))
                                              : make_null());
  }
  return true;
}

void function_type_to_string(ValueRef &out, VmSharedState *ss, const NativeFunctionSignature *sig)
{
  if (!sig)
  {
    out.reset();
    return;
  }
  FunctionTypeDecl decl;
  decl.name = text_of(sig->name.value);
  decl.returnMask = sig->returnMask;
  decl.objectMask = sig->objectMask;
  decl.requiredCount = sig->requiredCount;
  decl.varargsMask = sig->varargsMask;
  decl.pure = sig->pure;
  decl.nodiscard = sig->nodiscard;
  // The count of names bounds the reads from the masks and defaults too.
  for (uint32_t i = 0; i < sig->paramNames.count; i++)
  {
    decl.paramNames.push_back(text_of(sig->paramNames[i]));
    decl.paramMasks.push_back(sig->paramMasks[i]);
    const tagSDObject &d = sig->defaults[i];
    decl.hasDefault.push_back(d.type != SDTYPE_NULL);
    // A default that is not a text prints as a placeholder.
    decl.defaults.push_back(d.type == SDTYPE_STRING ? text_of(d) : std::string("<default value>"));
  }
  set_string(out, ss, function_type_text(decl));
}
