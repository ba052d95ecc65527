// KePath, the updater library's file-path value: UTF-8 text in one fixed form (forward
// slashes, no trailing slash, no leading "./", "~" expanded) that compares and orders
// without regard to letter case, with the path arithmetic the library needs.
#pragma once

#include <string>
#include <vector>

class KePath
{
public:
  KePath() = default;
  KePath(const char *text);
  KePath(const std::string &text);
  // The folder's text unchanged, then append(name).
  KePath(const KePath &folder, const std::string &name);
  // Copies carry the text only; the folded form is built again when needed.
  KePath(const KePath &other) : text(other.text) {}
  KePath(KePath &&other) noexcept = default;
  KePath &operator=(const KePath &other);
  KePath &operator=(KePath &&other) noexcept = default;
  KePath &operator=(const std::string &text);
  KePath &operator=(const char *text);

  const char *c_str() const { return text.c_str(); }
  const std::string &str() const { return text; }
  bool empty() const { return text.empty(); }
  static KePath root();

  // Comparisons go through the lower-case (folded) form; a path holding invalid UTF-8
  // folds to the empty text. Building the folded form writes into the object, so two
  // threads must not compare one path for the first time at once.
  bool operator==(const KePath &other) const;
  bool operator==(const std::string &text) const;
  bool operator==(const char *text) const { return *this == std::string(text ? text : ""); }
  bool operator!=(const KePath &other) const { return !(*this == other); }
  bool operator!=(const std::string &text) const { return !(*this == text); }
  bool operator!=(const char *text) const { return !(*this == text); }
  bool operator<(const KePath &other) const;
  bool isAncestorOf(const std::string &text) const;
  const std::string &folded() const;

  bool isAbsolute() const { return !text.empty() && text[0] == '/'; }
  KePath fileName() const;
  KePath parent() const;
  KePath withoutFirstComponent() const;
  std::string extension() const;
  KePath withoutExtension() const;
  std::vector<std::string> components() const;
  // One path per leading prefix, shortest first.
  std::vector<KePath> ancestors() const;

  KePath &append(const std::string &name);
  KePath &prepend(const std::string &folder);
  KePath resolve(const KePath &path) const;
  KePath &replaceExtension(const std::string &ext);
  KePath &makeRelative(const KePath &base);
  KePath relativeTo(const KePath &base) const;
  // Backslashes become "/"; nothing else changes.
  static std::string normalized(const std::string &text);
  // Whether a name joined to a folder stays below it: not empty, not from the root and
  // without a ".." component ("\\" separates components as "/" does). Read in place:
  // archives and lists name their entries by the thousand.
  static bool staysBelow(const char *name);

  // "*" and "?" wildcards (crossing "/") on the folded forms.
  bool matches(const std::string &pattern) const;
  bool matchesPath(const KePath &pattern) const;
  bool nameMatches(const std::string &pattern) const;
  bool nameMatchesPath(const KePath &pattern) const;

private:
  friend void ke_canonical_path(KePath &path);
  void normalize();
  void setText(std::string t)
  {
    text = std::move(t);
    clearFolded();
  }
  void clearFolded()
  {
    foldedForm.clear();
    foldedBuilt = false;
  }
  const char *foldedName() const;

  std::string text;
  mutable std::string foldedForm;
  mutable bool foldedBuilt = false;
};

// Removes one trailing "/" (also when it is the only byte).
void ke_strip_trailing_slash(std::string &text);
// Resolves "." and ".." components in place; a ".." with nothing left before it is
// kept in a relative path and dropped at the root of an absolute one.
void ke_canonical_path(KePath &path);
// "*" matches any run of bytes, "?" exactly one byte; no classes, no escapes.
bool ke_wildcard_match(const char *pattern, const char *subject);
