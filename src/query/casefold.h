// Case folding for the search's text filters: a fixed table of upper/lower
// case pairs, so that a match never depends on the process locale, and
// white space made uniform.
#pragma once

#include <string>
#include <string_view>

namespace ej::query {

// utf8 in the form the search compares texts in: every letter that has a
// lower-case form replaced by it (ASCII, Latin-1 Supplement, Latin
// Extended-A, Latin Extended Additional, Greek, with final sigma and the
// symbol variants folding like their letters, and Cyrillic, plus U+1E9E
// capital sharp s to U+00DF), and every run of spaces and tabs made one
// space, since a folded header keeps a tab or several spaces where its
// text had one. One code point maps to one, so "ß" stays "ß". Every other
// code point, and every byte that is not UTF-8, is kept as it is. The
// result is never longer than utf8.
std::string fold_text(std::string_view utf8);

// Whether needle_folded (already through fold_text) occurs in the folded
// form of hay;
// an empty needle occurs everywhere.
bool contains_folded(std::string_view hay, std::string_view needle_folded);

}  // namespace ej::query
