// The XFIND loop: its options, the walk over the directory tree (pending listings, depth or
// breadth first) and the rewinds that run the body once per match.
#include "interp.h"
#include "layer.h"

namespace scripts {

namespace {
// Runs the body of an XFIND loop once per matching directory entry by rewinding the script. The
// head's options gather in xfind.build_options; beginXfind puts them into a new search and pulls
// entries until one matches. endXfind rewinds to the head while entries are pending, and
// beginXfind then recognises its own position and pulls the next match. The searches and
// flow.xfind_position_stack grow and shrink together, innermost loop last; a difference in length
// is an internal error.
unsigned long U(int32_t v) { return static_cast<unsigned long>(static_cast<uint32_t>(v)); }
}  // namespace

void Interp::clearXfindOptions() {
  if (skipState() != 0) return;
  trace("* Cleaning structure for xfind options.\n");
  xfind.build_options = XfindOptions{};
}

void Interp::setXfindOption(XfindOption which, int32_t value, const std::string& text) {
  if (skipState() != 0) return;
  XfindOptions& o = xfind.build_options;
  switch (which) {
    case kXfindResult:
      trace("* Adding result parameter for xfind options. Parameter is: \"%s\".\n", text.c_str());
      o.result_variable = text;
      break;
    case kXfindRecursive: {
      static const char* const names[] = {"OFF", "DIRECTORIES FIRST", "DIRECTORIES LAST", "FILES FIRST",
                                          "FILES LAST"};
      // value must be 1 to 5, as it indexes the names less one: 3 traces DIRECTORIES LAST.
      trace("* Adding recursive parameter for xfind options. Parameter: RECURSIVE = %s.\n", names[value - 1]);
      o.recursive = value;
      break;
    }
    case kXfindLevel:
      trace("* Adding recursive level parameter for xfind options. Parameter: %lu(0x%lx).\n", U(value), U(value));
      o.level = value;
      break;
    case kXfindDirectories:
      trace("* Adding directories parameter for xfind. Parameter is: %s.\n", value ? "ON" : "OFF");
      o.directories = value != 0;
      break;
    case kXfindFiles:
      trace("* Adding files parameter for xfind. Parameter is: %s.\n", value ? "ON" : "OFF");
      o.files = value != 0;
      break;
    case kXfindMask:
      trace("* Adding mask parameter for xfind options. Parameter is: \"%s\".\n", text.c_str());
      o.mask = text;
      o.has_mask = true;
      break;
    case kXfindStart:
      trace("* Adding start parameter for xfind options. Parameter is: \"%s\".\n", text.c_str());
      o.start = text;
      break;
    case kXfindSearch:
      trace("* Adding search parameter for xfind options. Parameter: SEARCH = %s.\n", value == 1 ? "DEEP" : "WIDE");
      o.search = value;
      break;
  }
}

void Interp::saveXfindOptions() {
  if (skipState() != 0) return;
  trace("* Saving xfind options.\n");
  // Searches left by a run that cleared the loop positions (a new pass) belong to no loop.
  if (xfind.searches.size() > flow.xfind_position_stack.size())
    xfind.searches.resize(flow.xfind_position_stack.size());
  XfindSearch s;
  s.options = xfind.build_options;
  s.pending.push_back({XfindEntry{}});  // the root: the start directory itself
  xfind.searches.push_back(std::move(s));
  // The next head, a nested one included, must start from defaults and not inherit this loop's
  // options.
  clearXfindOptions();
}

bool Interp::xfindNextMatch() {
  if (xfind.searches.empty()) return false;
  XfindSearch& s = xfind.searches.back();
  const XfindOptions& o = s.options;
  while (!s.pending.empty()) {
    XfindEntry e = std::move(s.pending.back().front());
    s.pending.back().pop_front();
    // No empty listing stays pending: front() above needs an entry, and endXfind reads a non-empty
    // pending as entries left.
    if (s.pending.back().empty()) s.pending.pop_back();
    trace("* Processing file: \"%s\".\n", e.name.c_str());
    bool match = !e.name.empty() && o.has_mask && DiskLayer::matchFileMask(o.mask, e.name) == 0 &&
                 (e.kind == 2 ? o.files : o.directories);
    // The start directory is always listed (RECURSIVE = OFF lists it alone); a directory below
    // it only when the search recurses and the level allows.
    bool root = e.kind == 0;
    // With level 2 the root (depth 0) and directories at depth 1 are listed, those at depth 2 are
    // not. RECURSIVE not given (0) recurses like 2 to 5.
    if (e.kind != 2 && (root || (o.recursive != 1 && (o.level == 0 || e.depth < o.level)))) {
      std::vector<XfindEntry> listing = disks->xfindScanDirectory(root ? nullptr : &e.name, o, e.depth + 1);
      if (!listing.empty()) {
        std::deque<XfindEntry> d(std::make_move_iterator(listing.begin()), std::make_move_iterator(listing.end()));
        // At the back, the children come before the directory's remaining siblings. At the front,
        // they wait until the listings already pending are used up: a root holding a and b gives
        // a, b, a's children, then b's.
        if (o.search == 1) {
          s.pending.push_back(std::move(d));
        } else {
          s.pending.insert(s.pending.begin(), std::move(d));
        }
      }
    }
    if (match) {
      if (!o.result_variable.empty()) {
        trace("* We have founded matched file: \"%s\".\n", e.name.c_str());
        setStringVariable(o.result_variable, e.name);
      }
      return true;
    }
  }
  return false;
}

void Interp::beginXfind() {
  int st = skipState();
  if (!disks) {
    if (st != 0) return;
    trace("* Beginning new iteration of xfind.\n");
    notImplemented("XFIND");
    run_mode = MODE_SKIP_LOOP;
    // The offset tells endXfind that an XFIND started the skip. ENDXFIND sees a depth one lower
    // than its head: a head at depth 1 stores 1000001 and is closed at depth 0.
    flow.skip_loop_depth = 1000000 + scanner.xfind_depth;
    return;
  }
  // Must come before the position is pushed, since saving trims the searches to the length of the
  // position stack.
  if (st == 0) saveXfindOptions();
  if (st != 0 && st != MODE_SEEK_XFIND) return;
  trace("* Beginning new iteration of xfind.\n");
  LoopPosition here{run_state.line_number, scanner.xfind_ordinal_on_line};
  if (st == MODE_SEEK_XFIND) {
    if (flow.xfind_position_stack.empty()) return internalError(__LINE__);
    // While seeking, heads of other loops are passed over until the one rewound to comes by.
    if (!(flow.xfind_position_stack.back() == here)) return;
    run_mode = MODE_RUN;
  } else {
    // The head runs from XFIND to BEGIN; a lookahead past BEGIN leaves the loop to the rescan.
    const ScanPoint& head = scanner.last_xfind;
    if (scanner.last_begin > head.token_index) here.at = keepPoint(head, scanner.last_begin + 1 - head.token_index);
    flow.xfind_position_stack.push_back(here);
  }
  if (xfind.searches.size() != flow.xfind_position_stack.size()) return internalError(__LINE__);
  if (!xfindNextMatch()) {
    // No match left: the body is skipped up to the ENDXFIND of this depth, where endXfind drops
    // the search.
    run_mode = MODE_BREAK;
    xfind.skip_depth = scanner.xfind_depth;
  }
}

void Interp::endXfind() {
  if (run_mode == MODE_SKIP_LOOP && flow.skip_loop_depth >= 1000000 &&
      scanner.xfind_depth == flow.skip_loop_depth - 1000000 - 1) {
    run_mode = MODE_RUN;
    flow.skip_loop_depth = -1;
    return;
  }
  int st = skipState();
  // A skipped body ends at its own ENDXFIND, not at one of a loop nested in it.
  if (st == MODE_BREAK && scanner.xfind_depth != xfind.skip_depth - 1) return;
  if (st != 0 && st != MODE_BREAK) return;
  trace("* Working with \"ENDXFIND\" lexem.\n");
  if (flow.xfind_position_stack.empty() || xfind.searches.size() != flow.xfind_position_stack.size())
    return internalError(__LINE__);
  xfind.skip_depth = -1;
  // The entries left may all fail to match; the head then finds that out, skips the body and comes
  // here again with nothing pending.
  if (!xfind.searches.back().pending.empty()) {
    rewindFor(MODE_SEEK_XFIND, false, flow.xfind_position_stack.back().at);
    return;
  }
  run_mode = MODE_RUN;
  flow.xfind_position_stack.pop_back();
  xfind.searches.pop_back();
}

void Interp::breakCycle() {
  if (skipState() != 0) return;
  trace("* Processing \"BREAK\" keyword.\n");
  run_mode = MODE_BREAK;
  xfind.skip_depth = scanner.xfind_depth;
  // With nothing pending, endXfind leaves the loop instead of rewinding.
  if (!xfind.searches.empty()) xfind.searches.back().pending.clear();
}

}  // namespace scripts
