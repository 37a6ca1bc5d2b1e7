// The library's JSON document: a parser into a tree of nodes, access and edit
// functions that address a node by a slash-separated path, and a writer whose
// layout goes on the wire to XM devices.
//
// Paths: "/" or "" is the root; fields are separated by "/" (a leading "/" is
// optional); a field names the first child with that exact name and may be
// quoted ("a/b" between double quotes is one field); name[i][j] then takes
// child i, then its child j (objects and arrays alike, counting from 0).
//
// Accepted text: an object at the root (after white space; anything after
// its closing brace is ignored); strings without raw control characters,
// whose escapes (\" \\ \/ \b \f \n \r \t and \uXXXX, surrogate pairs
// included) are decoded to UTF-8 (other escapes, lone surrogates and \u0000
// are refused); true, false, null; numbers made of an optional "-" and a run
// of digits and dots (no exponent, no leading zero before another digit).
// A run with a dot is a double;
// a negative run of fewer than 12 characters is an int; a run of more than
// 10 digits, or 10 digits above 4294967295, is a double; anything else a
// uint. Integer runs that do not fit their 32-bit type become doubles.
// Nesting deeper than 64 levels is refused. Numbers are read and written the
// same way in every locale.
//
// Writer layout: { "a" : 1, "b" : "x" }, an empty object "{  }", an empty
// array "[  ]", doubles with six decimals, quotation marks and backslashes
// escaped with a backslash, control characters as escapes (\n, \u001f).
//
// Result codes of the access and edit functions.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_JSON_RESULT_OK = 0;
inline constexpr NPC_INT NPC_D_JSON_RESULT_NULL_DOC = 1;   // null document or output pointer
inline constexpr NPC_INT NPC_D_JSON_RESULT_NO_PATH = 2;    // path not found (child count only)
inline constexpr NPC_INT NPC_D_JSON_RESULT_TYPE = 3;       // wrong type
inline constexpr NPC_INT NPC_D_JSON_RESULT_BUF_SMALL = 4;  // buffer too small
inline constexpr NPC_INT NPC_D_JSON_RESULT_NOT_FOUND = 6;  // path not found, node missing, no memory

// Node types.
inline constexpr NPC_INT NPC_D_JSON_TYPE_NONE = 0;
inline constexpr NPC_INT NPC_D_JSON_TYPE_STRING = 1;
inline constexpr NPC_INT NPC_D_JSON_TYPE_INT = 2;
inline constexpr NPC_INT NPC_D_JSON_TYPE_UINT = 3;
inline constexpr NPC_INT NPC_D_JSON_TYPE_DOUBLE = 4;
inline constexpr NPC_INT NPC_D_JSON_TYPE_OBJECT = 5;
inline constexpr NPC_INT NPC_D_JSON_TYPE_ARRAY = 6;
inline constexpr NPC_INT NPC_D_JSON_TYPE_BOOL = 7;
inline constexpr NPC_INT NPC_D_JSON_TYPE_NULL = 8;

inline constexpr NPC_INT NPC_D_JSON_MAX_DEPTH = 64;

// ---- document
// Parses text into a new document; null when text is null, cannot be parsed
// or memory runs out.
NPC_HANDLE NPC_F_JSON_READER_CreateJsonReader(const NPC_CHAR* text);
void NPC_F_JSON_READER_DestroyJsonReader(NPC_HANDLE doc);
// The whole tree as text; owned by the document, valid until the next output
// or the destruction. Null on failure.
const NPC_CHAR* NPC_F_JSON_READER_OutputJsonDoc(NPC_HANDLE doc);
// The handle itself.
NPC_HANDLE NPC_F_JSON_READER_GetRootNode(NPC_HANDLE doc);

// ---- reading
NPC_INT NPC_F_JSON_READER_GetValueDataTypeByPath(NPC_HANDLE doc, const NPC_CHAR* path,
                                                 NPC_INT* type);
// The children of an object or array (3 for any other type, 2 when the path
// is not found).
NPC_INT NPC_F_JSON_READER_QueryClildNodeNum(NPC_HANDLE doc, const NPC_CHAR* path, NPC_INT* count);
// 4 when the text has size characters or more.
NPC_INT NPC_F_JSON_READER_GetValueString(NPC_HANDLE doc, const NPC_CHAR* path, NPC_CHAR* buffer,
                                         NPC_INT size);
// Int and uint nodes are accepted by both.
NPC_INT NPC_F_JSON_READER_GetValueInt(NPC_HANDLE doc, const NPC_CHAR* path, NPC_INT* value);
NPC_INT NPC_F_JSON_READER_GetValueUint(NPC_HANDLE doc, const NPC_CHAR* path, NPC_UINT* value);
NPC_INT NPC_F_JSON_READER_GetValueDouble(NPC_HANDLE doc, const NPC_CHAR* path, double* value);
NPC_INT NPC_F_JSON_READER_GetValueBool(NPC_HANDLE doc, const NPC_CHAR* path, NPC_BOOL* value);

// ---- editing: append a last child named name (may be null) to the object or
// array at parentPath.
NPC_INT NPC_F_JSON_READER_AddNodeObject(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                        const NPC_CHAR* name);
NPC_INT NPC_F_JSON_READER_AddNodeArray(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                       const NPC_CHAR* name);
NPC_INT NPC_F_JSON_READER_AddNodeString(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                        const NPC_CHAR* name, const NPC_CHAR* value);
NPC_INT NPC_F_JSON_READER_AddNodeInt(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                     const NPC_CHAR* name, NPC_INT value);
NPC_INT NPC_F_JSON_READER_AddNodeUint(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                      const NPC_CHAR* name, NPC_UINT value);
NPC_INT NPC_F_JSON_READER_AddNodeDouble(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                        const NPC_CHAR* name, double value);
NPC_INT NPC_F_JSON_READER_AddNodeBoolean(NPC_HANDLE doc, const NPC_CHAR* parentPath,
                                         const NPC_CHAR* name, NPC_BOOL value);

// Give the node at path a new type and value; objects and arrays are refused
// with 3.
NPC_INT NPC_F_JSON_READER_ModifyNodeString(NPC_HANDLE doc, const NPC_CHAR* path,
                                           const NPC_CHAR* value);
NPC_INT NPC_F_JSON_READER_ModifyNodeInt(NPC_HANDLE doc, const NPC_CHAR* path, NPC_INT value);
NPC_INT NPC_F_JSON_READER_ModifyNodeUint(NPC_HANDLE doc, const NPC_CHAR* path, NPC_UINT value);
NPC_INT NPC_F_JSON_READER_ModifyNodeDouble(NPC_HANDLE doc, const NPC_CHAR* path, double value);
NPC_INT NPC_F_JSON_READER_ModifyNodeBoolean(NPC_HANDLE doc, const NPC_CHAR* path,
                                            NPC_BOOL value);
// The value given as text: type 1 copies it, 2 and 3 read a decimal integer,
// 4 a floating-point number, 7 exactly "true" or "false"; other types and
// texts give 3.
NPC_INT NPC_F_JSON_READER_ModifyNode(NPC_HANDLE doc, const NPC_CHAR* path, NPC_INT type,
                                     const NPC_CHAR* valueText);
// Removes the node and its subtree; "/" empties the root.
NPC_INT NPC_F_JSON_READER_DeleteNode(NPC_HANDLE doc, const NPC_CHAR* path);

// Placeholder kept for callers: copies nothing and returns 0.
NPC_INT NPC_F_JSON_PARSER_CopyNode(NPC_HANDLE doc, const NPC_CHAR* fromPath,
                                   const NPC_CHAR* toPath);
