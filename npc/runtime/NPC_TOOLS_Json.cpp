/*
 * Keeps JSON documents as trees of nodes behind an opaque handle: it parses text into a tree,
 * reads, adds, changes and deletes nodes by path, and writes the tree back as text.
 * CreateJsonReader runs a recursive-descent parser that stops at the first error, and the handle
 * it returns must go to DestroyJsonReader. The path calls resolve their path from the root through
 * GetJsonValueObj, then check the node's type and return a result code. The text handed out by
 * OutputJsonDoc belongs to the document and lasts until the next output or the destruction. A
 * document has no lock of its own.
 */
#include "npc/runtime/NPC_TOOLS_Json.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// One node of the tree. Children keep the order of the text or of insertion;
// names are not unique and lookups take the first match.
struct _NPC_S_JSON_NODE {
  // Tells a member with an empty name from an element without a name; lookups and the writer test
  // this flag, not the text.
  bool hasName = false;  // members of arrays and the root have none
  std::string name;
  NPC_INT type = NPC_D_JSON_TYPE_NONE;
  std::string str;       // string
  // One field serves three types, so type must be checked before it is read: -5 is held as
  // 0xFFFFFFFB.
  uint32_t u32 = 0;      // int (two's complement), uint, bool
  double dbl = 0;        // double
  // Non-owning, and null for the root. DelNode uses it to find the list that owns the node.
  _NPC_S_JSON_NODE* parent = nullptr;
  // Held by pointer so that a node keeps its address when the list grows; parent links and the
  // parser rely on this.
  std::vector<std::unique_ptr<_NPC_S_JSON_NODE>> children;  // object, array
};

struct _NPC_S_JSON_DOC {
  _NPC_S_JSON_NODE root;
  // Backs the pointer that OutputJsonDoc returns, so replacing it ends the life of the earlier
  // text.
  std::string output;     // last writer output
  std::string errorInfo;  // first parse error, for diagnosis
};

// The object an NPC_HANDLE points to; DocOf casts to this type without a check, so a handle must
// come from CreateJsonReader.
struct _NPC_S_JSON_DOCUMENT_DATA {
  _NPC_S_JSON_DOC doc;
};

namespace {

using Node = _NPC_S_JSON_NODE;

bool IsContainer(const Node* n) {
  return n->type == NPC_D_JSON_TYPE_OBJECT || n->type == NPC_D_JSON_TYPE_ARRAY;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

_NPC_S_JSON_DOC* DocOf(NPC_HANDLE h) {
  return h ? &static_cast<_NPC_S_JSON_DOCUMENT_DATA*>(h)->doc : nullptr;
}

// ---------------------------------------------------------------- parser

struct Parser {
  // Next unread character of a NUL-terminated text. The NUL serves as the end mark, so no length
  // is carried and lookahead must stop at it.
  const char* p;
  int depth = 0;
  _NPC_S_JSON_DOC* doc;
};

void NPC_F_JSON_PARSER_SetErrorInfo(Parser& ps, const char* what) {
  // Keeps the first message, the one nearest to the cause, when callers further out report as
  // well.
  if (!ps.doc->errorInfo.empty()) return;
  ps.doc->errorInfo = what;
  ps.doc->errorInfo += " near \"";
  // Quotes at most 16 characters and does not read beyond the end of the text.
  ps.doc->errorInfo += std::string_view(ps.p, strnlen(ps.p, 16));
  ps.doc->errorInfo += '"';
}

void SkipWhite(Parser& ps) {
  while (*ps.p == ' ' || *ps.p == '\t' || *ps.p == '\n' || *ps.p == '\r') ++ps.p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (a code unit of \uXXXX); -1 when they are not.
long HexUnit(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);  // stops at the NUL that ends the text
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Uses one to four bytes by the size of cp: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. The
// caller has already ruled out lone surrogates.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Decodes the escape whose backslash is at ps.p into out and moves past it:
// \" \\ \/ \b \f \n \r \t, and \uXXXX as UTF-8 (a surrogate pair as one
// character). Unknown escapes, bad hex digits, a surrogate without its
// partner and \u0000 (string values are NUL-terminated texts) are refused.
bool NPC_F_JSON_PARSER_DelZyh(Parser& ps, std::string& out) {
  const char e = ps.p[1];
  const char* simple = "\"\\/bfnrt";
  const char* decoded = "\"\\/\b\f\n\r\t";
  // The NUL has to be kept away from strchr, which would find it as the terminator of simple. The
  // two strings are parallel: position i of decoded is the meaning of position i of simple.
  if (e != '\0' && e != 'u') {
    const char* at = std::strchr(simple, e);
    if (!at) {
      NPC_F_JSON_PARSER_SetErrorInfo(ps, "unknown escape");
      return false;
    }
    out += decoded[at - simple];
    ps.p += 2;
    return true;
  }
  if (e == '\0') {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "unterminated string");
    return false;
  }
  long unit = HexUnit(ps.p + 2);
  if (unit < 0) {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "bad \\u escape");
    return false;
  }
  uint32_t cp = uint32_t(unit);
  // Six characters: the backslash, the u and four digits.
  const char* next = ps.p + 6;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "low surrogate without a high one");
    return false;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // The tests run left to right and stop at the first mismatch, so nothing after the ending NUL
    // is read.
    const long low = next[0] == '\\' && next[1] == 'u' ? HexUnit(next + 2) : -1;
    if (low < 0xDC00 || low > 0xDFFF) {
      NPC_F_JSON_PARSER_SetErrorInfo(ps, "high surrogate without a low one");
      return false;
    }
    // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
    next += 6;
  }
  if (cp == 0) {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "\\u0000 in a string");
    return false;
  }
  AppendUtf8(out, cp);
  ps.p = next;
  return true;
}

// Reads a string whose opening quotation mark is at ps.p. Control
// characters must be escaped.
bool NPC_F_JSON_PARSER_SetString(Parser& ps, std::string* out) {
  ++ps.p;
  std::string text;
  for (;;) {
    // Unsigned, so that the bytes of UTF-8 characters, 0x80 and above, are not taken for control
    // characters below.
    const unsigned char c = static_cast<unsigned char>(*ps.p);
    if (c == '\0') {
      NPC_F_JSON_PARSER_SetErrorInfo(ps, "unterminated string");
      return false;
    }
    if (c < 0x20) {
      NPC_F_JSON_PARSER_SetErrorInfo(ps, "control character in a string");
      return false;
    }
    if (c == '\\') {
      // The escape reader has already moved ps.p past the whole escape, so the loop must not
      // advance again.
      if (!NPC_F_JSON_PARSER_DelZyh(ps, text)) return false;
      continue;
    }
    if (c == '"') break;
    text += char(c);
    ++ps.p;
  }
  *out = std::move(text);
  ++ps.p;
  return true;
}

// std::from_chars does not depend on the locale, so the decimal separator stays a point. A value
// too large for a double gives false.
bool ToDouble(std::string_view run, double* out) {
  const auto r = std::from_chars(run.data(), run.data() + run.size(), *out,
                                 std::chars_format::fixed);
  return r.ec == std::errc() && r.ptr != run.data();
}

// Reads a number at ps.p and gives node its type and value.
bool NPC_F_JSON_PARSER_GetNumberType(Parser& ps, Node* node) {
  const char* start = ps.p;
  if (*ps.p == '-') {
    ++ps.p;
    if (!IsDigit(*ps.p)) {
      NPC_F_JSON_PARSER_SetErrorInfo(ps, "minus without digits");
      return false;
    }
  }
  // Tested after the sign, so -01 is refused like 01, while 0 and 0.5 pass.
  if (ps.p[0] == '0' && IsDigit(ps.p[1])) {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "number with a leading zero");
    return false;
  }
  bool dot = false;
  while (IsDigit(*ps.p) || *ps.p == '.') dot |= *ps.p++ == '.';
  // The root is an object, so a valid number is followed at least by a closing brace.
  if (*ps.p == '\0') {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "number at the end of the text");
    return false;
  }
  const std::string_view run(start, size_t(ps.p - start));
  const bool negative = run[0] == '-';
  const std::string_view digits = negative ? run.substr(1) : run;

  bool isDouble = dot;
  uint64_t magnitude = 0;
  if (!isDouble) {
    // Both tests let through at most ten digits, the negative run counting its sign as well. Ten
    // digits cannot overflow the 64-bit magnitude.
    if (negative ? run.size() >= 12 : digits.size() > 10) {
      isDouble = true;
    } else {
      for (char c : digits) magnitude = magnitude * 10 + uint64_t(c - '0');
      // Runs beyond the 32-bit range of their type become doubles.
      isDouble = negative ? magnitude > 2147483648ull : magnitude > 4294967295ull;
    }
  }
  if (isDouble) {
    double v = 0;
    if (!ToDouble(run, &v)) {
      NPC_F_JSON_PARSER_SetErrorInfo(ps, "number out of range");
      return false;
    }
    node->type = NPC_D_JSON_TYPE_DOUBLE;
    node->dbl = v;
  } else if (negative) {
    node->type = NPC_D_JSON_TYPE_INT;
    // Negates in unsigned arithmetic, so -2147483648, whose magnitude does not fit a signed 32-bit
    // integer, is stored correctly as 0x80000000.
    node->u32 = uint32_t(0u - uint32_t(magnitude));
  } else {
    node->type = NPC_D_JSON_TYPE_UINT;
    node->u32 = uint32_t(magnitude);
  }
  return true;
}

bool NPC_F_JSON_PARSER_ParserObject(Parser& ps, Node* node);
bool NPC_F_JSON_PARSER_ParserArray(Parser& ps, Node* node);

// Compares a prefix and moves only on a match. What follows the word is left to the container
// parser, which refuses anything but a separator or a closing bracket.
bool Word(Parser& ps, const char* word) {
  const size_t n = std::strlen(word);
  if (std::strncmp(ps.p, word, n) != 0) return false;
  ps.p += n;
  return true;
}

// The way into both container parsers. The depth count bounds the recursion, and so the stack a
// deeply nested text can use; the root object is the first level.
bool Nest(Parser& ps, Node* node, bool object) {
  if (ps.depth >= NPC_D_JSON_MAX_DEPTH) {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "nesting too deep");
    return false;
  }
  ++ps.depth;
  node->type = object ? NPC_D_JSON_TYPE_OBJECT : NPC_D_JSON_TYPE_ARRAY;
  const bool ok = object ? NPC_F_JSON_PARSER_ParserObject(ps, node)
                         : NPC_F_JSON_PARSER_ParserArray(ps, node);
  --ps.depth;
  return ok;
}

// Expects ps.p on the first character of the value, with blanks already skipped, and leaves it
// just after the value.
bool NPC_F_JSON_PARSER_ParserValue(Parser& ps, Node* node) {
  switch (*ps.p) {
    case '"':
      node->type = NPC_D_JSON_TYPE_STRING;
      return NPC_F_JSON_PARSER_SetString(ps, &node->str);
    case '{': return Nest(ps, node, true);
    case '[': return Nest(ps, node, false);
    case 't':
    case 'f':
    case 'n':
      // The three initials share one branch, and a word that fails to match falls through to the
      // error at the end.
      if (Word(ps, "true")) {
        node->type = NPC_D_JSON_TYPE_BOOL;
        node->u32 = 1;
        return true;
      }
      if (Word(ps, "false")) {
        node->type = NPC_D_JSON_TYPE_BOOL;
        node->u32 = 0;
        return true;
      }
      if (Word(ps, "null")) {
        node->type = NPC_D_JSON_TYPE_NULL;
        return true;
      }
      break;
    default:
      if (*ps.p == '-' || IsDigit(*ps.p)) return NPC_F_JSON_PARSER_GetNumberType(ps, node);
      break;
  }
  NPC_F_JSON_PARSER_SetErrorInfo(ps, "unexpected character where a value belongs");
  return false;
}

// Attaches the node before its value is parsed. After an error the tree is left partly built,
// which is harmless because CreateJsonReader then discards the whole document.
Node* NPC_F_JSON_PARSER_NewNode(Node* parent) {
  auto child = std::make_unique<Node>();
  child->parent = parent;
  parent->children.push_back(std::move(child));
  return parent->children.back().get();
}

// A repeated name is not refused; both members are kept, and a path reaches the first.
bool NPC_F_JSON_PARSER_ParserNameValue(Parser& ps, Node* object) {
  if (*ps.p != '"') {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "member name expected");
    return false;
  }
  Node* member = NPC_F_JSON_PARSER_NewNode(object);
  member->hasName = true;
  if (!NPC_F_JSON_PARSER_SetString(ps, &member->name)) return false;
  SkipWhite(ps);
  if (*ps.p != ':') {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "colon expected");
    return false;
  }
  ++ps.p;
  SkipWhite(ps);
  return NPC_F_JSON_PARSER_ParserValue(ps, member);
}

// Parses "{ ... }" at ps.p into node's members.
bool NPC_F_JSON_PARSER_ParserObject(Parser& ps, Node* node) {
  ++ps.p;
  SkipWhite(ps);
  // The empty object is handled before the loop, since inside it a member is mandatory. That is
  // also why a closing brace right after a comma is an error.
  if (*ps.p == '}') {
    ++ps.p;
    return true;
  }
  for (;;) {
    if (!NPC_F_JSON_PARSER_ParserNameValue(ps, node)) return false;
    SkipWhite(ps);
    if (*ps.p == ',') {
      ++ps.p;
      SkipWhite(ps);
      continue;
    }
    if (*ps.p == '}') {
      ++ps.p;
      return true;
    }
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "comma or closing brace expected");
    return false;
  }
}

// Same scheme as the object parser, with nameless nodes. In [1,] the value parser meets the
// closing bracket and reports the error.
bool NPC_F_JSON_PARSER_ParserArray(Parser& ps, Node* node) {
  ++ps.p;
  SkipWhite(ps);
  if (*ps.p == ']') {
    ++ps.p;
    return true;
  }
  for (;;) {
    if (!NPC_F_JSON_PARSER_ParserValue(ps, NPC_F_JSON_PARSER_NewNode(node))) return false;
    SkipWhite(ps);
    if (*ps.p == ',') {
      ++ps.p;
      SkipWhite(ps);
      continue;
    }
    if (*ps.p == ']') {
      ++ps.p;
      return true;
    }
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "comma or closing bracket expected");
    return false;
  }
}

// Fills the document's root, which must be empty at the start. Parsing ends at the brace that
// closes the root, and text after it is not looked at.
bool NPC_F_JSON_PARSER_ParserJsonDoc(_NPC_S_JSON_DOC* doc, const char* text) {
  Parser ps{text, 0, doc};
  SkipWhite(ps);
  if (*ps.p != '{') {
    NPC_F_JSON_PARSER_SetErrorInfo(ps, "the text does not start with an object");
    return false;
  }
  return Nest(ps, &doc->root, true);
}

// ---------------------------------------------------------------- writer

// Quotation marks and backslashes get a backslash; control characters are
// written as escapes, so every text written reads back the same.
void AppendEscaped(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u >= 0x20) {
      // Reached by bytes from 0x80 up too, so UTF-8 text is written unchanged.
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
}

void AppendValueText(std::string& out, const Node* node) {
  // The longest case is a double in fixed notation: a sign, 309 digits, a point and six decimals,
  // 317 characters in all.
  char num[400];
  std::to_chars_result r{num, std::errc()};
  switch (node->type) {
    case NPC_D_JSON_TYPE_INT: r = std::to_chars(num, num + sizeof num, int32_t(node->u32)); break;
    case NPC_D_JSON_TYPE_UINT: r = std::to_chars(num, num + sizeof num, node->u32); break;
    case NPC_D_JSON_TYPE_DOUBLE:
      // Six decimals are written whatever the value: 0.1 gives 0.100000, and finer digits are
      // rounded away, so a double need not read back exactly.
      r = std::to_chars(num, num + sizeof num, node->dbl, std::chars_format::fixed, 6);
      break;
    case NPC_D_JSON_TYPE_BOOL: out += node->u32 ? "true" : "false"; return;
    // Covers the null type and a node whose type was not set.
    default: out += "null"; return;
  }
  out.append(num, r.ptr);
}

// Writes the children only; the caller supplies the brackets, which lets the root and nested
// containers share it. A member a holding the array 1, 2 comes out as "a" : [ 1, 2 ].
void NPC_F_JSON_PR_OutputNodeToDoc(std::string& out, const Node* parent) {
  bool first = true;
  for (const auto& child : parent->children) {
    if (!first) out += ", ";
    first = false;
    if (child->hasName) {
      out += '"';
      AppendEscaped(out, child->name);
      out += "\" : ";
    }
    switch (child->type) {
      case NPC_D_JSON_TYPE_STRING:
        out += '"';
        AppendEscaped(out, child->str);
        out += '"';
        break;
      case NPC_D_JSON_TYPE_OBJECT:
        out += "{ ";
        NPC_F_JSON_PR_OutputNodeToDoc(out, child.get());
        out += " }";
        break;
      case NPC_D_JSON_TYPE_ARRAY:
        out += "[ ";
        NPC_F_JSON_PR_OutputNodeToDoc(out, child.get());
        out += " ]";
        break;
      default: AppendValueText(out, child.get()); break;
    }
  }
}

// ---------------------------------------------------------------- paths

// One path field: a name (possibly quoted) and the indexes after it.
struct PathField {
  std::string name;
  std::vector<uint32_t> indexes;
};

// Reads the field at *p and moves *p past it and its "/". False for an empty
// field, an index without a name or a malformed index.
bool NPC_F_JSON_PR_GetNextPathFieldStr(const char** p, PathField* field) {
  const char* s = *p;
  bool quoted = false;
  // Quotes allow a name to contain a slash or an opening bracket. There is no escape, so the next
  // quotation mark ends the name.
  if (*s == '"') {
    const char* end = std::strchr(s + 1, '"');
    if (!end) return false;
    field->name.assign(s + 1, end);
    s = end + 1;
    quoted = true;
  } else {
    const char* start = s;
    while (*s && *s != '/' && *s != '[') ++s;
    field->name.assign(start, s);
  }
  field->indexes.clear();
  for (;;) {
    // Blanks are skipped with a separate pointer and count only if an index follows; otherwise s
    // still stands on the blank and the field is refused below. In an unquoted name, blanks before
    // the bracket already belong to the name.
    const char* t = s;
    while (*t == ' ') ++t;
    if (*t != '[') break;
    ++t;
    if (!IsDigit(*t)) return false;
    uint32_t index = 0;
    const auto r = std::from_chars(t, t + std::strlen(t), index);
    // Refuses an index beyond 32 bits and anything between the digits and the closing bracket.
    if (r.ec != std::errc() || *r.ptr != ']') return false;
    field->indexes.push_back(index);
    s = r.ptr + 1;
  }
  if (!quoted && field->name.empty()) return false;  // empty field, or index without a name
  if (*s == '/') {
    ++s;
    if (*s == '\0') return false;  // a trailing empty field
  } else if (*s != '\0') {
    return false;
  }
  *p = s;
  return true;
}

// Safe on scalars, which have no children. Array elements are normally nameless, so reaching them
// takes an index.
Node* NPC_F_JSON_PARSER_QueryChildNodeByName(Node* parent, const std::string& name) {
  for (auto& child : parent->children)
    if (child->hasName && child->name == name) return child.get();
  return nullptr;
}

// Counts from zero and works on objects as well, where it selects members by position.
Node* NPC_F_JSON_PARSER_QueryClildNodeByIndex(Node* parent, uint32_t index) {
  if (!IsContainer(parent) || index >= parent->children.size()) return nullptr;
  return parent->children[index].get();
}

size_t NPC_F_JSON_PARSER_QueryClildNodeNum(const Node* node) { return node->children.size(); }

// Walks from the root: list[1]/name finds the member list, its second element and that element's
// member name. A null path, an empty one and a lone slash all give the root itself; a missing step
// or a malformed field gives null.
Node* NPC_F_JSON_PR_GetJsonValueObj(_NPC_S_JSON_DOC* doc, const char* path) {
  Node* cur = &doc->root;
  if (!path) return cur;
  if (*path == '/') ++path;
  PathField field;
  while (*path) {
    if (!NPC_F_JSON_PR_GetNextPathFieldStr(&path, &field)) return nullptr;
    cur = NPC_F_JSON_PARSER_QueryChildNodeByName(cur, field.name);
    for (uint32_t index : field.indexes) {
      // Leaves the index loop at the first failed step, because the lookup by index needs a valid
      // parent.
      if (!cur) break;
      cur = NPC_F_JSON_PARSER_QueryClildNodeByIndex(cur, index);
    }
    if (!cur) return nullptr;
  }
  return cur;
}

// ---------------------------------------------------------------- edits

void NPC_F_JSON_PARSER_ReleaseNode(Node* node) {
  node->children.clear();
  node->str.clear();
}

// Erasing the list entry destroys the node with its subtree, so pointers into it are dead
// afterwards. Later siblings move up: after deleting list[0], the former list[1] is list[0]. The
// root has no parent and must not be passed.
void NPC_F_JSON_PARSER_DelNode(Node* node) {
  Node* parent = node->parent;
  auto& siblings = parent->children;
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (it->get() == node) {
      siblings.erase(it);
      return;
    }
  }
}

// Shared body of the AddNode calls; init sets the new node's type and value. The node goes to the
// end of the parent's children, and an existing child of the same name is neither replaced nor
// reported.
template <typename Init>
NPC_INT NPC_F_JSON_PARSER_AddNode(NPC_HANDLE h, const char* parentPath, const char* name,
                                  Init init) {
  _NPC_S_JSON_DOC* doc = DocOf(h);
  if (!doc) return NPC_D_JSON_RESULT_NULL_DOC;
  Node* parent = NPC_F_JSON_PR_GetJsonValueObj(doc, parentPath);
  if (!parent) return NPC_D_JSON_RESULT_NOT_FOUND;
  if (!IsContainer(parent)) return NPC_D_JSON_RESULT_TYPE;
  try {
    auto child = std::make_unique<Node>();
    child->parent = parent;
    if (name) {
      child->hasName = true;
      child->name = name;
    }
    // Runs before the node is attached, so if memory runs out in here the tree is unchanged.
    init(child.get());
    parent->children.push_back(std::move(child));
  } catch (const std::bad_alloc&) {
    // Lack of memory gives the same code as a missing parent, so a caller cannot tell the two
    // apart.
    return NPC_D_JSON_RESULT_NOT_FOUND;
  }
  return NPC_D_JSON_RESULT_OK;
}

// Finds the node at path that may take a new scalar value.
NPC_INT FindScalar(NPC_HANDLE h, const char* path, Node** out) {
  _NPC_S_JSON_DOC* doc = DocOf(h);
  if (!doc) return NPC_D_JSON_RESULT_NULL_DOC;
  Node* node = NPC_F_JSON_PR_GetJsonValueObj(doc, path);
  if (!node) return NPC_D_JSON_RESULT_NOT_FOUND;
  // Containers are refused because SetScalar does not remove children, which would otherwise stay
  // attached to a scalar.
  if (IsContainer(node)) return NPC_D_JSON_RESULT_TYPE;
  *out = node;
  return NPC_D_JSON_RESULT_OK;
}

// Resets all value fields, not just the one in use, so nothing of the former type is left behind.
// The name and the position stay.
void SetScalar(Node* node, NPC_INT type, uint32_t u32, double dbl) {
  node->str.clear();
  node->str.shrink_to_fit();
  node->type = type;
  node->u32 = u32;
  node->dbl = dbl;
}

// Common start of the reading calls. A null result pointer is reported with the same code as a
// null document.
template <typename T>
NPC_INT FindValue(NPC_HANDLE h, const char* path, T* value, Node** out) {
  _NPC_S_JSON_DOC* doc = DocOf(h);
  if (!doc || !value) return NPC_D_JSON_RESULT_NULL_DOC;
  *out = NPC_F_JSON_PR_GetJsonValueObj(doc, path);
  return *out ? NPC_D_JSON_RESULT_OK : NPC_D_JSON_RESULT_NOT_FOUND;
}

// The value of the node at path when its type is typeA or typeB.
template <typename T, typename Get>
NPC_INT GetTyped(NPC_HANDLE h, const char* path, T* value, NPC_INT typeA, NPC_INT typeB, Get get) {
  Node* node = nullptr;
  const NPC_INT rc = FindValue(h, path, value, &node);
  if (rc != NPC_D_JSON_RESULT_OK) return rc;
  // The caller's value is written only after this test, so it keeps its content on failure. Calls
  // that accept a single type pass it twice.
  if (node->type != typeA && node->type != typeB) return NPC_D_JSON_RESULT_TYPE;
  *value = get(node);
  return NPC_D_JSON_RESULT_OK;
}

// Leading decimal integer of text (blanks, a sign, digits), clamped to the
// given range; 0 when there is none.
int64_t LeadingInteger(const char* text, int64_t lo, int64_t hi) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t v = 0;
  while (IsDigit(*text)) {
    // Stops growing once it has reached 10^10, which lies beyond both ranges used here. Longer
    // digit strings therefore clamp correctly without overflow, and the remaining digits are just
    // skipped.
    if (v < INT64_C(10000000000)) v = v * 10 + (*text - '0');
    ++text;
  }
  if (negative) v = -v;
  return v < lo ? lo : (v > hi ? hi : v);
}

double LeadingDouble(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  // std::from_chars accepts a minus but not a plus, so the plus is skipped by hand.
  if (*text == '+') ++text;
  double v = 0;
  // On failure v is left unchanged, so text without a number gives 0. The default format allows
  // exponents: 1e3 gives 1000.
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

// The whole document as text into doc->output.
void NPC_F_JSON_PARSER_OutputJsonDoc(_NPC_S_JSON_DOC* doc) {
  // Built in a local string and moved in at the end, so the previous output survives if memory
  // runs out midway.
  std::string out;
  out.reserve(doc->output.capacity() ? doc->output.capacity() : 256);
  out += "{ ";
  NPC_F_JSON_PR_OutputNodeToDoc(out, &doc->root);
  out += " }";
  doc->output = std::move(out);
}

void NPC_F_JSON_PARSER_ReleaseJsonDoc(_NPC_S_JSON_DOC* doc) {
  NPC_F_JSON_PARSER_ReleaseNode(&doc->root);
  doc->output.clear();
}

}  // namespace

// ---------------------------------------------------------------- document

static void NPC_F_JSON_PR_InitJsonDocData(_NPC_S_JSON_DOCUMENT_DATA* data) {
  // Makes the root an object from the start, since paths and additions begin there.
  data->doc.root.type = NPC_D_JSON_TYPE_OBJECT;
}

static void NPC_F_JSON_PR_UninitJsonDocData(_NPC_S_JSON_DOCUMENT_DATA*) {}

NPC_HANDLE NPC_F_JSON_READER_CreateJsonReader(const NPC_CHAR* text) {
  if (!text) return nullptr;
  try {
    auto data = std::make_unique<_NPC_S_JSON_DOCUMENT_DATA>();
    NPC_F_JSON_PR_InitJsonDocData(data.get());
    // When parsing fails, the unique_ptr frees the partly built document and the caller gets no
    // handle.
    if (!NPC_F_JSON_PARSER_ParserJsonDoc(&data->doc, text)) return nullptr;
    // Ownership passes to the caller here.
    return data.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A null handle is ignored. The text last returned by OutputJsonDoc is freed along with the tree.
void NPC_F_JSON_READER_DestroyJsonReader(NPC_HANDLE doc) {
  auto* data = static_cast<_NPC_S_JSON_DOCUMENT_DATA*>(doc);
  if (!data) return;
  NPC_F_JSON_PARSER_ReleaseJsonDoc(&data->doc);
  NPC_F_JSON_PR_UninitJsonDocData(data);
  delete data;
}

// Returns text owned by the document, not by the caller. It shows the tree at the time of the
// call; later edits do not change it, and the next call invalidates the pointer.
const NPC_CHAR* NPC_F_JSON_READER_OutputJsonDoc(NPC_HANDLE h) {
  _NPC_S_JSON_DOC* doc = DocOf(h);
  if (!doc) return nullptr;
  try {
    NPC_F_JSON_PARSER_OutputJsonDoc(doc);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return doc->output.c_str();
}

// The root shares the document's handle, so the result must not be destroyed in addition to the
// document.
NPC_HANDLE NPC_F_JSON_READER_GetRootNode(NPC_HANDLE doc) { return doc; }

// ---------------------------------------------------------------- reading

NPC_INT NPC_F_JSON_READER_GetValueDataTypeByPath(NPC_HANDLE doc, const NPC_CHAR* path,
                                                 NPC_INT* type) {
  Node* node = nullptr;
  const NPC_INT rc = FindValue(doc, path, type, &node);
  if (rc == NPC_D_JSON_RESULT_OK) *type = node->type;
  return rc;
}

NPC_INT NPC_F_JSON_READER_QueryClildNodeNum(NPC_HANDLE doc, const NPC_CHAR* path,
                                            NPC_INT* count) {
  Node* node = nullptr;
  const NPC_INT rc = FindValue(doc, path, count, &node);
  // This call reports an unknown path with its own code, unlike the other reading calls.
  if (rc == NPC_D_JSON_RESULT_NOT_FOUND) return NPC_D_JSON_RESULT_NO_PATH;
  if (rc != NPC_D_JSON_RESULT_OK) return rc;
  if (!IsContainer(node)) return NPC_D_JSON_RESULT_TYPE;
  *count = NPC_INT(NPC_F_JSON_PARSER_QueryClildNodeNum(node));
  return NPC_D_JSON_RESULT_OK;
}

NPC_INT NPC_F_JSON_READER_GetValueString(NPC_HANDLE doc, const NPC_CHAR* path, NPC_CHAR* buffer,
                                         NPC_INT size) {
  Node* node = nullptr;
  const NPC_INT rc = FindValue(doc, path, buffer, &node);
  if (rc != NPC_D_JSON_RESULT_OK) return rc;
  if (node->type != NPC_D_JSON_TYPE_STRING) return NPC_D_JSON_RESULT_TYPE;
  // The size has to include the NUL: a text of 5 bytes needs 6. If it is too small, nothing is
  // copied, not even a shortened text.
  if (size <= 0 || node->str.size() >= size_t(size)) return NPC_D_JSON_RESULT_BUF_SMALL;
  std::memcpy(buffer, node->str.c_str(), node->str.size() + 1);
  return NPC_D_JSON_RESULT_OK;
}

// Takes both integer types, because the parser marks every non-negative integer as unsigned. The
// bits are reinterpreted without a range check: 4294967295 reads as -1.
NPC_INT NPC_F_JSON_READER_GetValueInt(NPC_HANDLE doc, const NPC_CHAR* path, NPC_INT* value) {
  return GetTyped(doc, path, value, NPC_D_JSON_TYPE_INT, NPC_D_JSON_TYPE_UINT,
                  [](const Node* n) { return NPC_INT(n->u32); });
}

// Reinterprets as well, so a stored -1 reads as 4294967295.
NPC_INT NPC_F_JSON_READER_GetValueUint(NPC_HANDLE doc, const NPC_CHAR* path, NPC_UINT* value) {
  return GetTyped(doc, path, value, NPC_D_JSON_TYPE_INT, NPC_D_JSON_TYPE_UINT,
                  [](const Node* n) { return n->u32; });
}

// Integers are not converted: a member written as 5 gives the type error, while 5.0 is read.
NPC_INT NPC_F_JSON_READER_GetValueDouble(NPC_HANDLE doc, const NPC_CHAR* path, double* value) {
  return GetTyped(doc, path, value, NPC_D_JSON_TYPE_DOUBLE, NPC_D_JSON_TYPE_DOUBLE,
                  [](const Node* n) { return n->dbl; });
}

NPC_INT NPC_F_JSON_READER_GetValueBool(NPC_HANDLE doc, const NPC_CHAR* path, NPC_BOOL* value) {
  return GetTyped(doc, path, value, NPC_D_JSON_TYPE_BOOL, NPC_D_JSON_TYPE_BOOL,
                  [](const Node* n) { return NPC_BOOL(n->u32); });
}

// ---------------------------------------------------------------- adding

NPC_INT NPC_F_JSON_READER_AddNodeObject(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                        const NPC_CHAR* name) {
  return NPC_F_JSON_PARSER_AddNode(doc, parentPath, name,
                                   [](Node* n) { n->type = NPC_D_JSON_TYPE_OBJECT; });
}

NPC_INT NPC_F_JSON_READER_AddNodeArray(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                       const NPC_CHAR* name) {
  return NPC_F_JSON_PARSER_AddNode(doc, parentPath, name,
                                   [](Node* n) { n->type = NPC_D_JSON_TYPE_ARRAY; });
}

NPC_INT NPC_F_JSON_READER_AddNodeString(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                        const NPC_CHAR* name, const NPC_CHAR* value) {
  return NPC_F_JSON_PARSER_AddNode(doc, parentPath, name, [&](Node* n) {
    n->type = NPC_D_JSON_TYPE_STRING;
    // A null value leaves the string empty, and the node is still added.
    if (value) n->str = value;
  });
}

NPC_INT NPC_F_JSON_READER_AddNodeInt(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                     const NPC_CHAR* name, NPC_INT value) {
  return NPC_F_JSON_PARSER_AddNode(doc, parentPath, name, [&](Node* n) {
    n->type = NPC_D_JSON_TYPE_INT;
    n->u32 = uint32_t(value);
  });
}

NPC_INT NPC_F_JSON_READER_AddNodeUint(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                      const NPC_CHAR* name, NPC_UINT value) {
  return NPC_F_JSON_PARSER_AddNode(doc, parentPath, name, [&](Node* n) {
    n->type = NPC_D_JSON_TYPE_UINT;
    n->u32 = value;
  });
}

NPC_INT NPC_F_JSON_READER_AddNodeDouble(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                        const NPC_CHAR* name, double value) {
  return NPC_F_JSON_PARSER_AddNode(doc, parentPath, name, [&](Node* n) {
    n->type = NPC_D_JSON_TYPE_DOUBLE;
    n->dbl = value;
  });
}

NPC_INT NPC_F_JSON_READER_AddNodeBoolean(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                         const NPC_CHAR* name, NPC_BOOL value) {
  return NPC_F_JSON_PARSER_AddNode(doc, parentPath, name, [&](Node* n) {
    n->type = NPC_D_JSON_TYPE_BOOL;
    // Normalised to 0 or 1, so reading it back gives 1 for any nonzero value.
    n->u32 = value ? 1u : 0u;
  });
}

// ---------------------------------------------------------------- modifying

NPC_INT NPC_F_JSON_READER_ModifyNodeString(NPC_HANDLE doc, const NPC_CHAR* path,
                                           const NPC_CHAR* value) {
  Node* node = nullptr;
  const NPC_INT rc = FindScalar(doc, path, &node);
  if (rc != NPC_D_JSON_RESULT_OK) return rc;
  try {
    // Copied before the node is touched, so a failed allocation leaves the old value in place.
    std::string copy = value ? value : "";
    SetScalar(node, NPC_D_JSON_TYPE_STRING, 0, 0);
    node->str = std::move(copy);
  } catch (const std::bad_alloc&) {
    // Lack of memory is reported with the type code here.
    return NPC_D_JSON_RESULT_TYPE;
  }
  return NPC_D_JSON_RESULT_OK;
}

NPC_INT NPC_F_JSON_READER_ModifyNodeInt(NPC_HANDLE doc, const NPC_CHAR* path, NPC_INT value) {
  Node* node = nullptr;
  const NPC_INT rc = FindScalar(doc, path, &node);
  if (rc == NPC_D_JSON_RESULT_OK) SetScalar(node, NPC_D_JSON_TYPE_INT, uint32_t(value), 0);
  return rc;
}

NPC_INT NPC_F_JSON_READER_ModifyNodeUint(NPC_HANDLE doc, const NPC_CHAR* path, NPC_UINT value) {
  Node* node = nullptr;
  const NPC_INT rc = FindScalar(doc, path, &node);
  if (rc == NPC_D_JSON_RESULT_OK) SetScalar(node, NPC_D_JSON_TYPE_UINT, value, 0);
  return rc;
}

NPC_INT NPC_F_JSON_READER_ModifyNodeDouble(NPC_HANDLE doc, const NPC_CHAR* path, double value) {
  Node* node = nullptr;
  const NPC_INT rc = FindScalar(doc, path, &node);
  if (rc == NPC_D_JSON_RESULT_OK) SetScalar(node, NPC_D_JSON_TYPE_DOUBLE, 0, value);
  return rc;
}

NPC_INT NPC_F_JSON_READER_ModifyNodeBoolean(NPC_HANDLE doc, const NPC_CHAR* path,
                                            NPC_BOOL value) {
  Node* node = nullptr;
  const NPC_INT rc = FindScalar(doc, path, &node);
  if (rc == NPC_D_JSON_RESULT_OK) SetScalar(node, NPC_D_JSON_TYPE_BOOL, value ? 1u : 0u, 0);
  return rc;
}

// Sets a scalar from its text form and gives it the requested type, whatever it held before. Null
// text counts as empty, which makes numbers 0 and is refused for a bool.
NPC_INT NPC_F_JSON_READER_ModifyNode(NPC_HANDLE doc, const NPC_CHAR* path, NPC_INT type,
                                     const NPC_CHAR* valueText) {
  Node* node = nullptr;
  const NPC_INT rc = FindScalar(doc, path, &node);
  if (rc != NPC_D_JSON_RESULT_OK) return rc;
  const char* text = valueText ? valueText : "";
  switch (type) {
    // Resolves the path a second time, which finds the same node since nothing has changed in
    // between.
    case NPC_D_JSON_TYPE_STRING: return NPC_F_JSON_READER_ModifyNodeString(doc, path, text);
    case NPC_D_JSON_TYPE_INT:
      SetScalar(node, type, uint32_t(int32_t(LeadingInteger(text, INT32_MIN, INT32_MAX))), 0);
      return NPC_D_JSON_RESULT_OK;
    case NPC_D_JSON_TYPE_UINT:
      // The lower limit admits negative text, which wraps: -1 is stored as 4294967295.
      SetScalar(node, type, uint32_t(LeadingInteger(text, INT32_MIN, UINT32_MAX)), 0);
      return NPC_D_JSON_RESULT_OK;
    case NPC_D_JSON_TYPE_DOUBLE:
      SetScalar(node, type, 0, LeadingDouble(text));
      return NPC_D_JSON_RESULT_OK;
    case NPC_D_JSON_TYPE_BOOL:
      // Only these exact lower-case words are accepted; other text leaves the node as it was.
      if (std::strcmp(text, "true") == 0) {
        SetScalar(node, type, 1, 0);
      } else if (std::strcmp(text, "false") == 0) {
        SetScalar(node, type, 0, 0);
      } else {
        return NPC_D_JSON_RESULT_TYPE;
      }
      return NPC_D_JSON_RESULT_OK;
    default: return NPC_D_JSON_RESULT_TYPE;
  }
}

NPC_INT NPC_F_JSON_READER_DeleteNode(NPC_HANDLE h, const NPC_CHAR* path) {
  _NPC_S_JSON_DOC* doc = DocOf(h);
  if (!doc) return NPC_D_JSON_RESULT_NULL_DOC;
  Node* node = NPC_F_JSON_PR_GetJsonValueObj(doc, path);
  if (!node) return NPC_D_JSON_RESULT_NOT_FOUND;
  // The root lives inside the document and has no parent list, so deleting it empties it instead.
  // Null and empty paths lead here too and clear the whole tree.
  if (node == &doc->root) {
    NPC_F_JSON_PARSER_ReleaseNode(node);
    return NPC_D_JSON_RESULT_OK;
  }
  NPC_F_JSON_PARSER_DelNode(node);
  return NPC_D_JSON_RESULT_OK;
}

NPC_INT NPC_F_JSON_PARSER_CopyNode(NPC_HANDLE, const NPC_CHAR*, const NPC_CHAR*) { return 0; }
