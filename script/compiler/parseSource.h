// The parse step of the compiler: source text to a root block in the caller's arena,
// with its own "Parser" arena and compilation context for the step.
#pragma once

#include <stddef.h>

#include "script/compiler/syntaxTree.h"

class CompileHost;
class SourceComments;

namespace SDCompilation
{
// The root block in astArena, or null after the first error (reported through the
// host's routes; the message is the host's last error). Comments are recorded into
// the store when one is given, and comment switches then apply.
RootBlock *parse_to_root(CompilerArena *astArena, CompileHost *host, const char *source, size_t length, const char *sourceName,
                         SourceComments *comments, bool raiseError);
} // namespace SDCompilation
