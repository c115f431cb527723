// The scanner: tokens, line counting, block nesting and string macros.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "interp.h"
#include "tokens.h"

namespace scripts {
namespace {

// Turns the script buffer into tokens, one for each call of next(), and keeps the line number,
// block nesting and per-line loop counters that the statement actions read. scan() is a state
// machine: its condition outlives the call, so a quoted text arrives as an opening quote from one
// call and its body from the next. Keywords change the nesting inside keyword(), before the token
// is returned. mark() copies the state in front of a token into a ScanPoint and resume() puts it
// back, so a rewind can start in mid-script with the counters a full rescan would have reached.
const std::unordered_map<std::string, const KeywordEntry*>& keywordMap() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, const KeywordEntry*>();
    for (const auto& k : kKeywords) m->emplace(k.spelling, &k);
    for (const auto& s : kSwitches) m->emplace(s.spelling, &s);
    return m;
  }();
  return *map;
}

// The cast matters for bytes above 127: toupper() is undefined for negative values, and a plain
// char may be signed.
std::string upper(const std::string& s) {
  std::string u = s;
  for (auto& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Both tests take an int so that the -1 which peek() returns at the end of the buffer can be
// passed straight in; it matches neither.
bool identStart(int c) { return std::isalpha(c) || c == '_'; }
bool identChar(int c) { return std::isalnum(c) || c == '_'; }

}  // namespace

// Bytes come back as 0 to 255, which keeps -1 free for the end of the buffer. Lines are not
// counted here: a caller that takes a line feed calls newline() itself.
int Scanner::getc() {
  if (I.run_state.buffer_pos >= I.run_state.script_buffer.size()) return -1;
  return static_cast<unsigned char>(I.run_state.script_buffer[I.run_state.buffer_pos++]);
}

// With ahead at 0 this is the next unread byte, the one getc() would take; nothing is consumed.
int Scanner::peek(size_t ahead) const {
  size_t p = I.run_state.buffer_pos + ahead;
  if (p >= I.run_state.script_buffer.size()) return -1;
  return static_cast<unsigned char>(I.run_state.script_buffer[p]);
}

// The per-line counters start again with each line, so a loop head or CALL is identified by its
// line together with its place on that line.
void Scanner::newline() {
  ++I.run_state.line_number;
  for_count_on_line = do_count_on_line = xfind_count_on_line = call_count_on_line = 0;
  for_ordinal_on_line = do_ordinal_on_line = xfind_ordinal_on_line = 0;
}

// Leaves the buffer position, the line number and the scan condition alone; resetState() adds the
// condition and the remembered texts.
void Scanner::restart() {
  // Rescanning from the top rebuilds the per-line counters and the nesting; stale values would
  // make a loop head on line 1 unrecognisable.
  for_count_on_line = do_count_on_line = xfind_count_on_line = call_count_on_line = 0;
  for_ordinal_on_line = do_ordinal_on_line = xfind_ordinal_on_line = 0;
  loop_depth = if_depth = else_depth = settings_depth = xfind_depth = 0;
  do_heads = xfind_heads = 0;
  for_heads.clear();
  for (auto& b : I.run_state.blocks) b.clear();
}

// Must run before the token changes any counter or text. The position is the token's first byte,
// so resuming there reads the token again and counts it again. The order of values in the three
// arrays has to match the indexes in resume().
void Scanner::mark(ScanPoint& p) const {
  p.pos = token_start;
  p.line = I.run_state.line_number;
  p.token_line = token_line;
  p.prev_token_line = prev_token_line;
  p.at_eof = at_eof;
  p.token_text = token_text;
  p.previous_token_text = previous_token_text;
  p.identifier_text = identifier_text;
  p.comment_line = comment_line;
  p.string_line = string_line;
  p.quote_in_comment = quote_in_comment;
  const int32_t depths[5] = {loop_depth, if_depth, else_depth, settings_depth, xfind_depth};
  const int32_t counts[4] = {for_count_on_line, do_count_on_line, xfind_count_on_line,
                             call_count_on_line};
  const int32_t ordinals[3] = {for_ordinal_on_line, do_ordinal_on_line, xfind_ordinal_on_line};
  std::copy(depths, depths + 5, p.depths);
  std::copy(counts, counts + 4, p.counts);
  std::copy(ordinals, ordinals + 3, p.ordinals);
  p.cond = cond;
  for (int k = 0; k < BLOCK_KINDS; ++k) p.blocks[k] = I.run_state.blocks[k];
  p.token_index = tokens_returned;
  p.do_heads = do_heads;
  p.xfind_heads = xfind_heads;
  // Only the number of heads is kept, not their kinds: resume() cuts the string back to this
  // length, or takes that many from the list made in pass 1.
  p.for_heads = for_heads.size();
}

// Undoes everything counted since the point was marked. The block lists are replaced together with
// the depths, since keyword() changes both for each opening and closing word.
void Scanner::resume(const ScanPoint& p) {
  I.run_state.buffer_pos = p.pos;
  I.run_state.line_number = p.line;
  token_line = p.token_line;
  prev_token_line = p.prev_token_line;
  at_eof = p.at_eof;
  token_text = p.token_text;
  previous_token_text = p.previous_token_text;
  identifier_text = p.identifier_text;
  comment_line = p.comment_line;
  string_line = p.string_line;
  quote_in_comment = p.quote_in_comment;
  loop_depth = p.depths[0], if_depth = p.depths[1], else_depth = p.depths[2];
  settings_depth = p.depths[3], xfind_depth = p.depths[4];
  for_count_on_line = p.counts[0], do_count_on_line = p.counts[1];
  xfind_count_on_line = p.counts[2], call_count_on_line = p.counts[3];
  for_ordinal_on_line = p.ordinals[0], do_ordinal_on_line = p.ordinals[1];
  xfind_ordinal_on_line = p.ordinals[2];
  cond = Cond(p.cond);
  for (int k = 0; k < BLOCK_KINDS; ++k) I.run_state.blocks[k] = p.blocks[k];
  tokens_returned = p.token_index;
  do_heads = p.do_heads;
  xfind_heads = p.xfind_heads;
  // A point ahead of the part read in this pass takes the heads before it from pass 1.
  if (p.for_heads <= for_heads.size()) for_heads.resize(p.for_heads);
  else for_heads = I.run_state.script_for_heads.substr(0, p.for_heads);
}

void Scanner::resetState() {
  restart();
  cond = INITIAL;
  comment_line = string_line = 0;
  last_token_line = 1;
  quote_in_comment = false;
  token_text.clear();
  previous_token_text.clear();
  identifier_text.clear();
}

// The value is taken when the text is scanned, so a string read again after a rewind gets the time
// of that moment. If the clock fails, v stays 0 and the text gets "00", or "0" for the year.
void Scanner::addMacro(const std::string& name, std::string& text) {
  if (name == "DIRECTORY") {
    text += I.svc.env->currentDirectory();
    return;
  }
  std::tm tm{};
  bool ok = I.svc.clock->localTime(I.svc.clock->now(), tm);
  unsigned long v = 0;
  if (ok) {
    if (name == "DAY") v = unsigned(tm.tm_mday);
    else if (name == "MONTH") v = unsigned(tm.tm_mon + 1);
    else if (name == "YEAR") v = unsigned(tm.tm_year + 1900);
    else if (name == "HOUR") v = unsigned(tm.tm_hour);
    else if (name == "MINUTE") v = unsigned(tm.tm_min);
    else if (name == "SECOND") v = unsigned(tm.tm_sec);
  }
  char buf[32];
  // Two digits with a leading zero, except for the year: the fifth of March gives "05" for DAY and
  // "03" for MONTH.
  std::snprintf(buf, sizeof buf, name == "YEAR" ? "%lu" : "%02lu", v);
  text += buf;
}

// Returns the token of a keyword, whatever its letter case, or 0 for a word that is an ordinary
// name. An entry whose text starts with a slash is refused, because scan() handles switches
// itself.
int Scanner::keyword(const std::string& word) {
  auto it = keywordMap().find(upper(word));
  if (it == keywordMap().end() || it->second->text[0] == '/') return 0;
  const KeywordEntry* k = it->second;
  // The points are marked ahead of the switch below, while the counters still exclude this
  // keyword; marked later, a resumed scan would count it twice.
  if (keep_points && k->token == K_DO) mark(last_do);
  if (keep_points && k->token == K_CALL) mark(last_call);
  if (keep_points && k->token == K_FOR) mark(last_for);
  if (keep_points && k->token == K_XFIND) mark(last_xfind);
  if (k->token == K_BEGIN) last_begin = tokens_returned;
  token_text = k->text;
  int32_t line = I.run_state.line_number;
  // A count follows the loops still open on the line, while an ordinal only grows. With two DO
  // loops one after the other on a line, do_count_on_line goes 1, 0, 1, but the second head gets
  // ordinal 2, which tells it from the first.
  switch (k->token) {
    case K_FOR: I.run_state.blockPush(BLOCK_FOR, line); ++loop_depth; ++for_count_on_line; ++for_ordinal_on_line; break;
    case K_DO: ++do_heads; I.run_state.blockPush(BLOCK_DO, line); ++loop_depth; ++do_count_on_line; ++do_ordinal_on_line; break;
    case K_ENDFOR: I.blockPop(BLOCK_FOR); --loop_depth; --for_count_on_line; break;
    case K_WHILE: I.blockPop(BLOCK_DO); --loop_depth; --do_count_on_line; break;
    case K_IF: I.run_state.blockPush(BLOCK_IF, line); ++if_depth; break;
    case K_ENDIF: I.blockPop(BLOCK_IF); --if_depth; break;
    case K_ELSE: I.run_state.blockPush(BLOCK_ELSE, line); ++else_depth; break;
    case K_ENDELSE: I.blockPop(BLOCK_ELSE); --else_depth; break;
    case K_SETTINGS: I.run_state.blockPush(BLOCK_SETTINGS, line); ++settings_depth; break;
    case K_ENDSETTINGS: I.blockPop(BLOCK_SETTINGS); --settings_depth; break;
    case K_XFIND: ++xfind_heads; I.run_state.blockPush(BLOCK_XFIND, line); ++xfind_depth; ++xfind_count_on_line; ++xfind_ordinal_on_line; break;
    case K_ENDXFIND: I.blockPop(BLOCK_XFIND); --xfind_depth; --xfind_count_on_line; break;
    case K_CALL: ++call_count_on_line; break;
    case K_BREAK:
      if (xfind_depth == 0) I.reportScriptError(err::kBreakOutside);
      break;
    default: break;
  }
  return k->token;
}

// Wraps scan() with the bookkeeping for each token. The index grows after the scan, so a point
// marked during it holds the number of tokens before this one.
int Scanner::next(SemValue* value) {
  int t = scan(value);
  ++tokens_returned;
  prev_token_line = token_line;
  // Read after the scan, so this is the line on which the token ended. last_token_line below is
  // left alone at the end of the script and keeps the line of the last real token.
  token_line = I.run_state.line_number;
  at_eof = t == 0;
  if (at_eof) token_text.clear();
  else last_token_line = token_line;
  return t;
}

int Scanner::scan(SemValue* value) {
  // Cleared for tokens that carry no text. Where a text is set, it is a new string that the
  // receiver of the token has to free.
  value->str = nullptr;
  std::string text;
  for (;;) {
    switch (cond) {
      case SHEBANG: {
        int c = getc();
        if (c < 0) return 0;
        if (c == '\n') {
          newline();
          cond = INITIAL;
        }
        continue;
      }
      case LINECOMMENT:
      case BLOCKCOMMENT: {
        int c = getc();
        if (c < 0) {
          if (cond == LINECOMMENT) return 0;
          // The message belongs to the line where the comment was opened, so the line number is
          // swapped for the report and then put back.
          int32_t saved = I.run_state.line_number;
          I.run_state.line_number = comment_line;
          I.reportScriptError(err::kOpenComment);
          I.run_state.line_number = saved;
          I.scriptExit(1);
          return 0;
        }
        if (c == '\n') {
          newline();
          if (cond == LINECOMMENT) cond = INITIAL;
          continue;
        }
        // Quotes only silence the nested-comment message, as for "a//b" inside a comment. They do
        // not protect a closing mark, which ends a block comment even between quotes.
        if (c == '"') {
          quote_in_comment = !quote_in_comment;
          continue;
        }
        int n = peek();
        if (cond == BLOCKCOMMENT && c == '*' && n == '/') {
          getc();
          cond = INITIAL;
          continue;
        }
        if ((c == '/' && (n == '/' || n == '*')) || (cond == LINECOMMENT && c == '*' && n == '/')) {
          // Both characters are taken as a pair, so the star of a nested opening mark cannot also
          // serve as the start of a closing one.
          getc();
          if (I.ctx.pass_number == 1 && !quote_in_comment) I.reportScriptError(err::kNestedComment);
        }
        continue;
      }
      case STRING: {
        int c = getc();
        if (c < 0) {
          int32_t saved = I.run_state.line_number;
          I.run_state.line_number = string_line;
          I.reportScriptError(err::kOpenString);
          I.run_state.line_number = saved;
          I.scriptExit(1);
          return 0;
        }
        if (c == '"') {
          cond = INITIAL;
          token_text = text;
          value->str = new std::string(std::move(text));
          return T_STRING;
        }
        // A backslash is special only before a quote or a line end. Elsewhere it is kept as an
        // ordinary character, so "C:\dir" needs no doubling.
        if (c == '\\' && peek() == '"') {
          getc();
          text += '"';
          continue;
        }
        if (c == '\\' && peek() == '\n') {
          getc();
          continue;
        }
        if (c == '\n') {
          // The text read so far is still returned as a complete string, so the parser gets its
          // token and scanning goes on with the next line.
          I.reportScriptError(err::kNewlineInString);
          newline();
          cond = INITIAL;
          token_text = text;
          value->str = new std::string(std::move(text));
          return T_STRING;
        }
        if (c == '$' && peek() == '(') {
          static const char* const macros[] = {"DAY", "MONTH", "YEAR", "HOUR", "MINUTE", "SECOND",
                                               "DIRECTORY"};
          bool done = false;
          for (const char* m : macros) {
            size_t len = std::strlen(m);
            // The position is on the opening parenthesis here. For $(DAY) the name is compared
            // from one byte further, peek(4) must be the closing parenthesis, and the position
            // then moves by 5. Names are case-sensitive; without a match the dollar sign stays in
            // the text.
            if (I.run_state.script_buffer.compare(I.run_state.buffer_pos + 1, len, m) == 0 &&
                peek(1 + len) == ')') {
              I.run_state.buffer_pos += len + 2;
              addMacro(m, text);
              done = true;
              break;
            }
          }
          if (done) continue;
        }
        text += char(c);
        continue;
      }
      case INITIAL:
        break;
    }

    // Set again after every blank or skipped comment, so it ends up at the first byte of the token
    // itself; mark() relies on that.
    token_start = I.run_state.buffer_pos;
    int c = getc();
    if (c < 0) return 0;
    int n = peek();
    switch (c) {
      case ' ': case '\t': case '\r': case '\b':
        continue;
      case '\n':
        newline();
        continue;
      case ':':
        token_text.assign(1, ':');
        return ':';
      case '"':
        string_line = I.run_state.line_number;
        cond = STRING;
        token_text.assign(1, '"');
        // The quote is a token of its own. The condition is already STRING, so the next call goes
        // straight to the body.
        return '"';
      default:
        break;
    }
    if (c == '#' && n == '!') {
      getc();
      // Only the first line may hold an interpreter line, which is then skipped up to its line
      // feed. Elsewhere the two characters are reported and scanning continues behind them.
      if (I.run_state.line_number == 1) {
        cond = SHEBANG;
      } else {
        I.reportScriptError(err::kBadChar, "#!");
      }
      continue;
    }
    if (c == '/' && n == '/') {
      getc();
      comment_line = I.run_state.line_number;
      quote_in_comment = false;
      cond = LINECOMMENT;
      continue;
    }
    if (c == '/' && n == '*') {
      getc();
      comment_line = I.run_state.line_number;
      quote_in_comment = false;
      cond = BLOCKCOMMENT;
      continue;
    }
    if (c == '*' && n == '/') {
      getc();
      I.reportScriptError(err::kStrayCommentEnd);
      continue;
    }
    // A hexadecimal digit must follow the x; otherwise "0x" is read as the number 0 and a name
    // beginning with x. For 0x1F the digits are "1F", the value is 31 and token_text keeps the
    // prefix as typed.
    if (c == '0' && (n == 'x' || n == 'X') && std::isxdigit(peek(1))) {
      getc();
      std::string digits;
      while (std::isxdigit(peek())) digits += char(getc());
      token_text = "0";
      token_text += char(n);
      token_text += digits;
      value->num = int32_t(strtoul32(digits, 16));
      return T_HEXNUMBER;
    }
    if (std::isdigit(c)) {
      std::string digits(1, char(c));
      while (std::isdigit(peek())) digits += char(getc());
      token_text = digits;
      value->num = int32_t(strtoul32(digits, 10));
      return T_NUMBER;
    }
    if (identStart(c)) {
      std::string word(1, char(c));
      while (identChar(peek())) word += char(getc());
      if (int tok = keyword(word)) return tok;
      // Marked before the texts below are replaced, so the point still holds those of the token
      // before the name.
      if (keep_points) mark(last_ident);
      previous_token_text = token_text;
      token_text = word;
      identifier_text = word;
      value->str = new std::string(std::move(word));
      return T_IDENT;
    }
    // The word is measured with peek() and not yet consumed. A known switch takes it; if the word
    // alone is a keyword, the slash is returned as an operator and the word is left for the next
    // call; anything else is reported as one item and skipped.
    if (c == '/' && identStart(n)) {
      size_t len = 0;
      while (identChar(peek(len))) ++len;
      std::string word = I.run_state.script_buffer.substr(I.run_state.buffer_pos, len);
      auto it = keywordMap().find(std::string(1, '/').append(upper(word)));
      if (it != keywordMap().end()) {
        I.run_state.buffer_pos += len;
        token_text = it->second->text;
        return it->second->token;
      }
      if (keywordMap().count(upper(word))) {
        token_text.assign(1, '/');
        return '/';
      }
      I.run_state.buffer_pos += len;
      token_text = std::string(1, '/').append(word);
      I.reportScriptError(err::kUnknownItem, token_text.c_str());
      continue;
    }
    struct Two {
      char a, b;
      int tok;
      const char* text;
    };
    static const Two twos[] = {{'<', '=', T_LE, "<="}, {'>', '=', T_GE, ">="},
                               {'=', '=', T_EQ, "=="}, {'!', '=', T_NE, "!="},
                               {'<', '>', T_NE, "<>"}};
    bool matched = false;
    // Pairs are tried before single characters, or "<=" would come out as two tokens. Both "!="
    // and "<>" give T_NE.
    for (const Two& t : twos) {
      if (c == t.a && n == t.b) {
        getc();
        token_text = t.text;
        matched = true;
        return t.tok;
      }
    }
    (void)matched;
    // strchr() also finds the terminating zero of its list, so a zero byte has to be excluded
    // explicitly; it then falls through to the bad-character report.
    if (std::strchr(";=(),+-*/<>", c) && c != 0) {
      token_text = std::string(1, char(c));
      return c;
    }
    std::string bad(1, char(c));
    I.reportScriptError(err::kBadChar, bad.c_str());
  }
}

}  // namespace scripts
