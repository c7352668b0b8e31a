// svg.cpp - the timeline picture: one lane per schedule, a mark per
// delivery, and bands where a busy procedure or a nested loop held the
// ordinary loop up.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "compare.h"
#include "record.h"

namespace korvan::sim {
namespace {

// Writes two kinds of SVG document to a stream: the timeline of one run, and two hosts' runs
// compared on one time axis. Each entry point fixes the geometry first, then appends elements from
// back to front, because SVG paints in document order. Times become x positions through one linear
// map, and names and messages taken from the runs pass through Esc before they reach the markup.
// The opening part of each document defines the hatch pattern that its bands and legend refer to
// by id. The comparison reuses the formatting helpers, widths and colours of the single picture.
constexpr double kWidth = 1200;
constexpr double kLeft = 230;  // lane labels
constexpr double kRight = 40;
constexpr double kTop = 78;  // title
constexpr double kLane = 46;
constexpr double kTimerLane = 30;
constexpr double kLoopRow = 18;
// Bounds the height of the picture for a run with very many schedules; WriteLanes reports how many
// were left out.
constexpr std::size_t kMaxLanes = 120;

const char* const kPost = "#1f77b4";
const char* const kSend = "#e8710a";
const char* const kDelete = "#c0392b";
const char* const kBusy = "#e74c3c";
const char* const kPump = "#8e44ad";
const char* const kInk = "#222";
const char* const kMuted = "#777";

// Works one character at a time into a new string, so an ampersand that it has just written is not
// escaped again: "a<b" becomes "a&lt;b". The bytes of a multi-byte UTF-8 character are all above
// 0x7F, match no case and pass through unchanged. The double quote is covered too, so the result
// also fits inside an attribute.
std::string Esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

// One decimal is a tenth of a pixel, enough for placing marks while keeping the document short.
std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

std::string Hex4(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%04X", v);
  return b;
}

// Picks the grid step for an axis of the given length: a tenth of the span, rounded up to 1, 2,
// 2.5, 5 or 10 times a power of ten. A span of 3000 gives raw 300 and p 100; 250 is too small, so
// the step is 500. Since the step is never below a tenth of the span, the axis gets about eleven
// ticks at the most. The span must be above zero for the logarithm, which both callers ensure by
// using at least 1.
double NiceStep(double span) {
  double raw = span / 10;
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    // A step under one millisecond would be finer than the recorded times, so short runs are held
    // at 1.
    if (m * p >= raw) return std::max(1.0, m * p);
  }
  return std::max(1.0, 10 * p);
}

// Where everything goes: the rows from the top down and the time axis.
struct Layout {
  double plot = 0;  // width of the time axis
  double end = 1;   // run time at the right edge
  // The number of lanes drawn, which can be lower than the number of schedules in the record.
  std::size_t lanes = 0;
  // Stays 0 when the record has no spans, and then the hold-up rows take no space and get no
  // caption.
  unsigned loopRows = 0;
  bool hasTimer = false;
  // These are the top edges of the stacked sections, except axisY, which is the axis line itself
  // and so the bottom of the last lane.
  double timerY = 0, loopsY = 0, lanesY = 0, axisY = 0, height = 0;

  // With a run of 1000 ms the axis is 930 wide, so 500 ms lands at 230 + 465 = 695. The division
  // relies on end being at least 1, which Measure sees to.
  double X(Millis t) const { return kLeft + plot * static_cast<double>(t) / end; }
};

// Row of a hold-up: busy in the outer loop and the first nested loop on the
// first row, each deeper level one row further down.
unsigned Row(const Span& s) {
  // A busy span at depth 1 and a nested loop at depth 2 both give row 0; a busy span at depth 2
  // and a loop at depth 3 give row 1. The comparison comes before the subtraction because the
  // values are unsigned, and a depth below the base would otherwise wrap to a huge row.
  unsigned base = s.kind == Span::Busy ? 1u : 2u;
  return s.depth > base ? s.depth - base : 0u;
}

// Stacks the sections by moving y down past each one that is present, so an absent timer lane or
// hold-up row closes up. With timer calls, one hold-up row and two schedules, the tops are 78, 108
// and 132, the axis is at 224 and the height is 308. The drawing functions take their positions
// from this result, so a new section has to be given its space here.
Layout Measure(const RunRecord& rec) {
  Layout L;
  L.plot = kWidth - kLeft - kRight;
  // A run that ended at 0 still gets an axis of length 1, which keeps X and NiceStep away from a
  // zero span.
  L.end = static_cast<double>(std::max<Millis>(rec.end, 1));
  L.lanes = std::min(rec.instances.size(), kMaxLanes);
  for (const Span& s : rec.spans) L.loopRows = std::max(L.loopRows, Row(s) + 1);
  L.hasTimer = !rec.timer.empty();

  double y = kTop;
  L.timerY = y;
  if (L.hasTimer) y += kTimerLane;
  L.loopsY = y;
  y += kLoopRow * L.loopRows + (L.loopRows ? 6 : 0);
  L.lanesY = y;
  // One lane's height is kept even without schedules, as the place for the "no schedules" text.
  y += kLane * static_cast<double>(std::max<std::size_t>(L.lanes, 1));
  L.axisY = y;
  // The 84 below the axis holds the tick numbers and the legend. The further 16 makes room for the
  // line that counts the schedules not drawn.
  L.height = L.axisY + 84 + (rec.instances.size() > L.lanes ? 16 : 0);
  return L;
}

// The document's opening, the hatch pattern, the background and the title
// with its line of figures (and the reason, when the run was stopped).
void WriteHeading(const RunRecord& rec, const Layout& L, std::ostream& o) {
  // Counts the deliveries of the whole record, including those of schedules beyond the lane limit,
  // so the figure in the subtitle can exceed the number of marks in the picture.
  std::size_t deliveries = 0;
  for (const Instance& in : rec.instances) deliveries += in.deliveries.size();

  // The svg element opened here is closed by WriteSvg, after the other parts have been written.
  o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
    << Num(L.height) << "\" viewBox=\"0 0 " << kWidth << " " << Num(L.height)
    << "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
  // A tile of 8 by 8 with one vertical stroke, turned by 45 degrees, gives diagonal stripes. The
  // nested-loop bands and their legend entry fill themselves with url(#hatch), so the id must
  // match theirs.
  o << "<defs><pattern id=\"hatch\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
       "patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\""
    << kPump << "\" fill-opacity=\"0.05\"/><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"8\" stroke=\""
    << kPump << "\" stroke-opacity=\"0.25\" stroke-width=\"3\"/></pattern></defs>\n";
  o << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";

  o << "<text x=\"24\" y=\"32\" font-size=\"20\" font-weight=\"bold\" fill=\"" << kInk << "\">"
    << Esc(rec.scenario->file) << "</text>\n";
  std::ostringstream sub;
  sub << RunText(rec) << "  \u00b7  " << rec.instances.size()
      << (rec.instances.size() == 1 ? " schedule" : " schedules") << "  \u00b7  " << deliveries
      << (deliveries == 1 ? " delivery" : " deliveries");
  // A start tick of zero is left out, so the subtitle mentions the clock only when it began
  // elsewhere.
  if (rec.startTick != 0) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%08X", rec.startTick);
    sub << "  \u00b7  clock starts at " << b;
  }
  o << "<text x=\"24\" y=\"54\" fill=\"" << kMuted << "\">" << Esc(sub.str()) << "</text>\n";
  // The reason sits at y 70, in the gap between the subtitle at 54 and the first section at kTop,
  // which is why its presence does not move the layout.
  if (!rec.stopReason.empty()) {
    o << "<text x=\"24\" y=\"70\" fill=\"" << kDelete << "\" font-weight=\"bold\">stopped at "
      << rec.end << " ms: " << Esc(rec.stopReason) << "</text>\n";
  }
}

// These rectangles are opaque and span the full width, labels included. They have to come before
// the grid, bands and lanes, or they would cover them.
void WriteLaneBackgrounds(const Layout& L, std::ostream& o) {
  for (std::size_t i = 0; i < L.lanes; ++i) {
    double ly = L.lanesY + kLane * static_cast<double>(i);
    o << "<rect x=\"0\" y=\"" << Num(ly) << "\" width=\"" << kWidth << "\" height=\"" << kLane
      << "\" fill=\"" << (i % 2 ? "#ffffff" : "#f5f6f8") << "\"/>\n";
  }
}

// The vertical grid lines, and the time axis with its ticks and numbers.
void WriteGridAndAxis(const Layout& L, std::ostream& o) {
  // The same step serves both loops below, so each grid line meets its tick on the axis.
  double step = NiceStep(L.end);
  o << "<g stroke=\"#dde\" stroke-width=\"1\">\n";
  // The small allowance keeps the last line when rounding has pushed t slightly past the right
  // edge, as can happen when the end is a multiple of the step.
  for (double t = 0; t <= L.end + 1e-9; t += step) {
    double x = kLeft + L.plot * t / L.end;
    o << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(L.timerY) << "\" x2=\"" << Num(x)
      << "\" y2=\"" << Num(L.axisY) << "\"/>\n";
  }
  o << "</g>\n";
  o << "<line x1=\"" << kLeft << "\" y1=\"" << Num(L.axisY) << "\" x2=\"" << kLeft + L.plot
    << "\" y2=\"" << Num(L.axisY) << "\" stroke=\"" << kInk << "\"/>\n";
  // A group of its own, so that the fill and the centred anchor are inherited by the numbers and
  // do not reach the grid lines.
  o << "<g fill=\"" << kMuted << "\" text-anchor=\"middle\">\n";
  for (double t = 0; t <= L.end + 1e-9; t += step) {
    double x = kLeft + L.plot * t / L.end;
    o << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(L.axisY) << "\" x2=\"" << Num(x) << "\" y2=\""
      << Num(L.axisY + 5) << "\" stroke=\"" << kInk << "\"/>";
    o << "<text x=\"" << Num(x) << "\" y=\"" << Num(L.axisY + 18) << "\">"
      << static_cast<unsigned long long>(t) << "</text>\n";
  }
  o << "</g>\n";
  o << "<text x=\"" << kLeft - 10 << "\" y=\"" << Num(L.axisY + 18)
    << "\" text-anchor=\"end\" fill=\"" << kMuted << "\">ms</text>\n";
}

// Bands: busy procedures and nested loops, across every lane, each with its
// bar in the rows of hold-ups.
void WriteHoldUps(const RunRecord& rec, const Layout& L, std::ostream& o) {
  for (const Span& s : rec.spans) {
    // A span of no length, or one shorter than a pixel on a long run, is widened to 1.5 so that it
    // stays visible. The text built below still gives the true times.
    double x1 = L.X(s.from), x2 = std::max(L.X(s.to), L.X(s.from) + 1.5);
    bool busy = s.kind == Span::Busy;
    std::string what = busy ? "busy " : "nested loop ";
    what += std::to_string(s.to - s.from) + " ms";
    if (!s.window.empty()) what += " in " + s.window + "'s procedure";
    // The outer loop counts as depth 1, so a nested loop at depth 2 is called level 1. A depth of
    // 0 or 1 is also reported as level 1, in line with Row, which puts it on the first row.
    if (!busy) what += ", level " + std::to_string(s.depth > 1 ? s.depth - 1 : 1);
    what += " (" + std::to_string(s.from) + " to " + std::to_string(s.to) + ")";
    o << "<g class=\"band " << (busy ? "busy" : "loop") << "\"><title>" << Esc(what) << "</title>";
    // The wide band runs from the first lane to the axis and is faint, so the lanes written later
    // stay readable on top of it. The solid bar that follows marks the same time in the hold-up
    // rows.
    if (busy) {
      o << "<rect x=\"" << Num(x1) << "\" y=\"" << Num(L.lanesY) << "\" width=\"" << Num(x2 - x1)
        << "\" height=\"" << Num(L.axisY - L.lanesY) << "\" fill=\"" << kBusy
        << "\" fill-opacity=\"0.12\"/>";
    } else {
      o << "<rect x=\"" << Num(x1) << "\" y=\"" << Num(L.lanesY) << "\" width=\"" << Num(x2 - x1)
        << "\" height=\"" << Num(L.axisY - L.lanesY) << "\" fill=\"url(#hatch)\"/>";
    }
    // Overlapping spans of different depth would hide each other on one row; Row gives each level
    // its own, and Measure has reserved that many.
    double ry = L.loopsY + kLoopRow * Row(s);
    o << "<rect x=\"" << Num(x1) << "\" y=\"" << Num(ry + 2) << "\" width=\"" << Num(x2 - x1)
      << "\" height=\"" << kLoopRow - 4 << "\" rx=\"3\" fill=\"" << (busy ? kBusy : kPump)
      << "\" fill-opacity=\"0.85\"/>";
    std::string label =
        busy ? "busy " + std::to_string(s.to - s.from) : "loop " + std::to_string(s.to - s.from);
    // Estimates about 6 units of width per character plus a margin, and leaves the label out when
    // the bar is too narrow. In a 1000 ms run "busy 50" needs more than 48 but its bar is 46.5
    // wide, so only the tooltip tells; "busy 60" has 55.8 and is labelled.
    if (x2 - x1 > 6.0 * static_cast<double>(label.size()) + 6) {
      o << "<text x=\"" << Num(x1 + 4) << "\" y=\"" << Num(ry + kLoopRow - 5)
        << "\" fill=\"#fff\" font-size=\"11\">" << Esc(label) << "</text>";
    }
    o << "</g>\n";
  }
  if (L.loopRows > 0) {
    o << "<text x=\"" << kLeft - 10 << "\" y=\"" << Num(L.loopsY + 13)
      << "\" text-anchor=\"end\" fill=\"" << kMuted << "\">procedure held up</text>\n";
  }
}

// Timer lane: the library's timer callbacks and failed arms.
void WriteTimerLane(const RunRecord& rec, const Layout& L, std::ostream& o) {
  if (!L.hasTimer) return;
  o << "<text x=\"" << kLeft - 10 << "\" y=\"" << Num(L.timerY + 18)
    << "\" text-anchor=\"end\" fill=\"" << kMuted << "\">timer callbacks</text>\n";
  o << "<g stroke-width=\"1.2\">\n";
  for (const TimerCall& c : rec.timer) {
    // Other kinds of timer call draw nothing in this pass, yet any kind is enough for the lane to
    // exist, since hasTimer looks only at whether the list is empty.
    if (c.kind != TimerCall::Callback) continue;
    double x = L.X(c.t);
    // A callback that was skipped takes the nested-loop colour and says so in its tooltip; the
    // others are grey.
    o << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(L.timerY + 8) << "\" x2=\"" << Num(x)
      << "\" y2=\"" << Num(L.timerY + 22) << "\" stroke=\"" << (c.skipped ? kPump : "#555")
      << "\"><title>timer at " << c.t
      << (c.skipped ? ": a delivery is in progress, nothing delivered" : "") << "</title></line>\n";
  }
  o << "</g>\n";
  // A second pass over the same list, so the rings of failed arms lie over the callback lines even
  // where the times coincide.
  for (const TimerCall& c : rec.timer) {
    if (c.kind != TimerCall::ArmFailed) continue;
    double x = L.X(c.t);
    o << "<g><title>SetTimer " << c.interval << " returned 0 at " << c.t << "</title><circle cx=\""
      << Num(x) << "\" cy=\"" << Num(L.timerY + 15) << "\" r=\"4\" fill=\"#fff\" stroke=\""
      << kDelete << "\" stroke-width=\"2\"/></g>\n";
  }
}

// Notes such as destroyed windows: a dashed line through the lanes.
void WriteNotes(const RunRecord& rec, const Layout& L, std::ostream& o) {
  // The line is drawn before the lanes, so delivery marks at the same instant stay visible over
  // it. Its text stands just above the axis, to the right of the line.
  for (const Note& n : rec.notes) {
    double x = L.X(n.t);
    o << "<g><title>" << Esc(n.text) << " at " << n.t << "</title><line x1=\"" << Num(x)
      << "\" y1=\"" << Num(L.lanesY) << "\" x2=\"" << Num(x) << "\" y2=\"" << Num(L.axisY)
      << "\" stroke=\"" << kInk << "\" stroke-dasharray=\"4 3\"/><text x=\"" << Num(x + 3)
      << "\" y=\"" << Num(L.axisY - 4) << "\" font-size=\"11\" fill=\"" << kInk << "\">"
      << Esc(n.text) << "</text></g>\n";
  }
}

// The lane's two lines of text on the left: name and window, then message,
// period, how it is delivered and how often.
void WriteLaneLabel(const Instance& in, double ly, std::ostream& o) {
  // Bit 0 of the flags selects posting. The label and the colour of the life line follow this
  // request, whereas each delivery's mark follows what was recorded for that delivery.
  bool post = (in.flags & 1) != 0;
  o << "<text x=\"14\" y=\"" << Num(ly + 19) << "\" font-weight=\"bold\" font-size=\"13\" fill=\""
    << kInk << "\">" << Esc(in.label) << "<tspan font-weight=\"normal\" fill=\"" << kMuted
    << "\" dx=\"6\">\u2192 " << Esc(in.window) << "</tspan></text>\n";
  std::ostringstream d;
  d << Hex4(in.message) << " every " << in.delay << " ms, " << (post ? "posted" : "sent");
  // A zero handle means that the call failed, so the lane says so in place of a delivery count.
  if (in.handle == 0) {
    d << " \u00b7 failed";
  } else {
    d << " \u00b7 " << in.deliveries.size() << "\u00d7";
  }
  o << "<text x=\"14\" y=\"" << Num(ly + 35) << "\" font-size=\"11\" fill=\"" << kMuted << "\">"
    << Esc(d.str()) << "</text>\n";
}

// A ScheduleMessage that returned 0: a crossed circle where it was called.
void WriteFailedSchedule(const Instance& in, double x0, double cy, std::ostream& o) {
  o << "<g><title>" << Esc(in.label) << ": ScheduleMessage returned 0 at " << in.created
    << "</title><circle cx=\"" << Num(x0) << "\" cy=\"" << Num(cy) << "\" r=\"6\" fill=\"#fff\" "
    << "stroke=\"" << kDelete << "\" stroke-width=\"2\"/><line x1=\"" << Num(x0 - 4) << "\" y1=\""
    << Num(cy + 4) << "\" x2=\"" << Num(x0 + 4) << "\" y2=\"" << Num(cy - 4) << "\" stroke=\""
    << kDelete << "\" stroke-width=\"2\"/></g>\n";
  // The last group end here closes the lane that WriteLanes opened, not a group of this function.
  // WriteLanes skips its own closing tag for a failed schedule, so the two must be changed
  // together or the document stops being well formed.
  o << "<text x=\"" << Num(x0 + 10) << "\" y=\"" << Num(cy + 4) << "\" font-size=\"11\" fill=\""
    << kDelete << "\">ScheduleMessage returned 0</text>\n</g>\n";
}

// The schedule's life line from its ScheduleMessage to its deletion (or the
// end), the mark of the call, and the cross of the deletion.
void WriteLifeLine(const RunRecord& rec, const Layout& L, const Instance& in, double cy,
                   const char* col, std::ostream& o) {
  double x0 = L.X(in.created);
  // A schedule that was never deleted is drawn up to the end of the run, which is the right edge
  // of the axis.
  Millis stop = in.deleted ? *in.deleted : rec.end;
  // The faint, wide line goes first, so the mark of the call and the deletion cross stay clear
  // above it.
  o << "<line x1=\"" << Num(x0) << "\" y1=\"" << Num(cy) << "\" x2=\"" << Num(L.X(stop))
    << "\" y2=\"" << Num(cy) << "\" stroke=\"" << col << "\" stroke-opacity=\"0.35\" "
    << "stroke-width=\"3\" stroke-linecap=\"round\"/>\n";
  o << "<g><title>" << Esc(in.label) << " scheduled at " << in.created << ", handle "
    << Hex4(in.handle) << "</title><line x1=\"" << Num(x0) << "\" y1=\"" << Num(cy - 9)
    << "\" x2=\"" << Num(x0) << "\" y2=\"" << Num(cy + 9) << "\" stroke=\"" << col
    << "\" stroke-width=\"2\"/></g>\n";

  if (in.deleted) {
    double x = L.X(*in.deleted);
    // The path is relative: a stroke down to the right, a move back up by 12, and a stroke down to
    // the left. Starting 6 up and 6 left of the point centres the cross on the deletion time.
    o << "<g class=\"deletion\"><title>" << Esc(in.label) << " deleted at " << *in.deleted
      << (in.deletedInDelivery ? " from inside a delivery" : "") << "</title>"
      << "<path d=\"M" << Num(x - 6) << " " << Num(cy - 6) << " l12 12 m0 -12 l-12 12\" stroke=\""
      << kDelete << "\" stroke-width=\"3.5\" stroke-linecap=\"round\"/></g>\n";
    o << "<text x=\"" << Num(x + 9) << "\" y=\"" << Num(cy - 8) << "\" font-size=\"10\" fill=\""
      << kDelete << "\">deleted" << (in.deletedInDelivery ? " in delivery" : "") << "</text>\n";
  }
}

// A mark per delivery (a diamond when sent, a ring when posted), with the
// slip from one period after the one before it drawn when it shows.
void WriteDeliveries(const Layout& L, const Instance& in, double cy, std::ostream& o) {
  // Lateness is measured from the previous actual delivery, so one slip is not carried on to the
  // later ones. With creation at 0, a period of 100 and deliveries at 130 and 230, the first is 30
  // late and the second is on time. The schedule call stands in as the predecessor of the first
  // delivery.
  Millis prev = in.created;
  for (std::size_t k = 0; k < in.deliveries.size(); ++k) {
    Millis t = in.deliveries[k];
    double x = L.X(t);
    Millis ideal = prev + in.delay;
    // Both times are unsigned, so they are converted before the subtraction; an early delivery
    // then gives a negative number and not a huge one.
    long long late = static_cast<long long>(t) - static_cast<long long>(ideal);
    double xi = L.X(ideal);
    // A slip under 3 units would vanish beneath the mark. In a 1000 ms run, 3 ms is 2.8 units and
    // is not drawn, while 4 ms is 3.7 and is. The tooltip reports a slip of any size.
    if (late > 0 && x - xi >= 3) {
      // How far the delivery slipped from one period after the last one.
      o << "<line x1=\"" << Num(xi) << "\" y1=\"" << Num(cy - 12) << "\" x2=\"" << Num(xi)
        << "\" y2=\"" << Num(cy - 4) << "\" stroke=\"" << kMuted << "\"/>";
      o << "<line x1=\"" << Num(xi) << "\" y1=\"" << Num(cy - 8) << "\" x2=\"" << Num(x)
        << "\" y2=\"" << Num(cy - 8) << "\" stroke=\"" << kMuted
        << "\" stroke-dasharray=\"2 2\"/>\n";
    }
    // The sent list runs parallel to the deliveries and is read with the same index, so it needs
    // an entry for each of them.
    bool sent = in.sent[k];
    o << "<g class=\"delivery " << (sent ? "sent" : "posted") << "\"><title>" << Esc(in.label)
      << " #" << k + 1 << " at " << t << ", " << (sent ? "sent" : "posted") << ", " << (t - prev)
      << " ms after the " << (k == 0 ? "schedule call" : "last")
      << (late > 0 ? ", " + std::to_string(late) + " ms late" : "") << "</title>";
    if (sent) {
      o << "<path d=\"M" << Num(x) << " " << Num(cy - 7) << " l6 7 l-6 7 l-6 -7 z\" fill=\""
        << kSend << "\" stroke=\"#fff\" stroke-width=\"1\"/>";
    } else {
      o << "<circle cx=\"" << Num(x) << "\" cy=\"" << Num(cy) << "\" r=\"5\" fill=\"#fff\" "
        << "stroke=\"" << kPost << "\" stroke-width=\"2.5\"/>";
    }
    o << "</g>\n";
    // Moved on only after the tooltip has used the old value for its interval.
    prev = t;
  }
}

// One lane per schedule (up to kMaxLanes), then a line for those not drawn.
void WriteLanes(const RunRecord& rec, const Layout& L, std::ostream& o) {
  for (std::size_t i = 0; i < L.lanes; ++i) {
    const Instance& in = rec.instances[i];
    double ly = L.lanesY + kLane * static_cast<double>(i);
    // The centre line lies 27 below the lane's top, a little under the middle, which leaves room
    // above it for the slip marks and the "deleted" text.
    double cy = ly + kLane / 2 + 4;
    o << "<g class=\"lane\">\n";
    WriteLaneLabel(in, ly, o);
    if (in.handle == 0) {
      // Nothing else is drawn for this schedule: without a handle it has no life line to show. The
      // continue also passes over the closing tag below, because the call has written it.
      WriteFailedSchedule(in, L.X(in.created), cy, o);
      continue;
    }
    WriteLifeLine(rec, L, in, cy, (in.flags & 1) != 0 ? kPost : kSend, o);
    WriteDeliveries(L, in, cy, o);
    o << "</g>\n";
  }
  if (rec.instances.empty()) {
    o << "<text x=\"" << Num(kLeft + L.plot / 2) << "\" y=\"" << Num(L.lanesY + kLane / 2 + 4)
      << "\" text-anchor=\"middle\" fill=\"" << kMuted << "\">no schedules</text>\n";
  }
  // Uses the additional 16 of height that Measure adds under this same condition.
  if (rec.instances.size() > L.lanes) {
    o << "<text x=\"14\" y=\"" << Num(L.axisY + 76) << "\" fill=\"" << kMuted << "\">"
      << rec.instances.size() - L.lanes << " more schedules not drawn</text>\n";
  }
}

// Laid out by hand: gx advances by a fixed amount that covers each symbol and its text, so a
// longer text needs a larger step after it. The symbols repeat the shapes and colours used in the
// lanes, and have to be altered along with them.
void WriteLegend(const Layout& L, std::ostream& o) {
  double gy = L.axisY + 48;
  double gx = kLeft;
  o << "<g font-size=\"12\" fill=\"" << kInk << "\">\n";
  o << "<circle cx=\"" << Num(gx + 6) << "\" cy=\"" << Num(gy)
    << "\" r=\"5\" fill=\"#fff\" stroke=\"" << kPost << "\" stroke-width=\"2.5\"/><text x=\""
    << Num(gx + 16) << "\" y=\"" << Num(gy + 4) << "\">posted</text>\n";
  gx += 80;
  o << "<path d=\"M" << Num(gx + 6) << " " << Num(gy - 7) << " l6 7 l-6 7 l-6 -7 z\" fill=\""
    << kSend << "\"/><text x=\"" << Num(gx + 18) << "\" y=\"" << Num(gy + 4) << "\">sent</text>\n";
  gx += 70;
  o << "<path d=\"M" << Num(gx) << " " << Num(gy - 6) << " l12 12 m0 -12 l-12 12\" stroke=\""
    << kDelete << "\" stroke-width=\"3\" stroke-linecap=\"round\"/><text x=\"" << Num(gx + 18)
    << "\" y=\"" << Num(gy + 4) << "\">deleted</text>\n";
  gx += 90;
  o << "<line x1=\"" << Num(gx) << "\" y1=\"" << Num(gy) << "\" x2=\"" << Num(gx + 22) << "\" y2=\""
    << Num(gy) << "\" stroke=\"" << kMuted << "\" stroke-dasharray=\"2 2\"/><line x1=\"" << Num(gx)
    << "\" y1=\"" << Num(gy - 4) << "\" x2=\"" << Num(gx) << "\" y2=\"" << Num(gy + 4)
    << "\" stroke=\"" << kMuted << "\"/><text x=\"" << Num(gx + 28) << "\" y=\"" << Num(gy + 4)
    << "\">late against the period</text>\n";
  gx += 190;
  o << "<rect x=\"" << Num(gx) << "\" y=\"" << Num(gy - 7)
    << "\" width=\"22\" height=\"14\" fill=\"" << kBusy << "\" fill-opacity=\"0.25\"/><text x=\""
    << Num(gx + 28) << "\" y=\"" << Num(gy + 4) << "\">busy procedure</text>\n";
  gx += 140;
  o << "<rect x=\"" << Num(gx) << "\" y=\"" << Num(gy - 7)
    << "\" width=\"22\" height=\"14\" fill=\"url(#hatch)\" stroke=\"" << kPump
    << "\" stroke-opacity=\"0.4\"/><text x=\"" << Num(gx + 28) << "\" y=\"" << Num(gy + 4)
    << "\">nested message loop</text>\n";
  o << "</g>\n";
}

}  // namespace

// The order is the stacking order: opaque backgrounds, grid, bands, timer lane, notes, and the
// lanes with their marks on top. The layout is computed once and shared as a constant, so the
// parts agree on every position.
void WriteSvg(const RunRecord& rec, std::ostream& o) {
  const Layout layout = Measure(rec);
  WriteHeading(rec, layout, o);
  WriteLaneBackgrounds(layout, o);
  WriteGridAndAxis(layout, o);
  WriteHoldUps(rec, layout, o);
  WriteTimerLane(rec, layout, o);
  WriteNotes(rec, layout, o);
  WriteLanes(rec, layout, o);
  WriteLegend(layout, o);
  o << "</svg>\n";
}

// --- Both hosts on one timeline (--compare --svg) ----------------------------

namespace {

constexpr double kCmpRow = 40;      // one host's row of a window
constexpr double kCmpHeading = 22;  // the window's line of schedules above its rows
constexpr double kCmpGap = 12;
// The limit on windows drawn; a line near the axis counts the rest.
constexpr std::size_t kMaxWindows = 40;

// Colours of the kinds of difference, and of the schedules (none of them
// near a colour of a difference).
const char* const kMatched = "#8a96a3";
const char* const kApart = "#e0a400";
const char* const kOnlyEmulated = "#d62728";
const char* const kOnlyWindows = "#7b3fc4";
// A schedule takes its colour by its index in the comparison's list of kinds, modulo the eight
// entries, so the ninth shares the colour of the first.
const char* const kPalette[] = {"#1f77b4", "#2ca02c", "#17becf", "#8c564b",
                                "#e377c2", "#393b79", "#637939", "#555555"};

// How each kind of match is drawn and named, in MatchKind's order.
struct KindLook {
  const char* colour;
  const char* text;
  // Written into the class attribute of the joins, marks and legend entries, so a style or a
  // script can select one kind of match.
  const char* cssClass;
};
// Indexed by the enumerator's value, so the rows have to stand in the order of MatchKind. A row in
// the wrong place would still compile and would give a kind another one's colour and text.
const KindLook kKindLooks[] = {
    {kMatched, "matched", "matched"},
    {kApart, "matched, more than 20 ms apart", "apart"},
    {kOnlyEmulated, "only on the emulated host", "only-emulated"},
    {kOnlyWindows, "only on Windows", "only-windows"},
};

// Relies on OnlyWindows being the last enumerator. It checks the number of rows and not their
// order.
static_assert(std::size(kKindLooks) == static_cast<std::size_t>(MatchKind::OnlyWindows) + 1,
              "one look per kind of match");
// The number is spelled out in the string of the Apart row, so a change of the constant stops the
// build until that text is changed as well.
static_assert(kOrderGapMs == 20, "the legend's text names the order gap");

const KindLook& Look(MatchKind k) { return kKindLooks[static_cast<int>(k)]; }
const char* KindColour(MatchKind k) { return Look(k).colour; }
const char* KindText(MatchKind k) { return Look(k).text; }
const char* KindClass(MatchKind k) { return Look(k).cssClass; }

// A delivery's mark: a ring when posted, a diamond when sent.
void WriteMark(double x, double y, bool posted, const char* colour, std::ostream& o) {
  if (posted) {
    o << "<circle cx=\"" << Num(x) << "\" cy=\"" << Num(y) << "\" r=\"5\" fill=\"#fff\" stroke=\""
      << colour << "\" stroke-width=\"2.5\"/>";
  } else {
    // The path starts at the top point and goes round by relative steps, 6 to each side and 7 up
    // and down, which centres the diamond on x and y. The white outline separates marks that
    // overlap.
    o << "<path d=\"M" << Num(x) << " " << Num(y - 7) << " l6 7 l-6 7 l-6 -7 z\" fill=\"" << colour
      << "\" stroke=\"#fff\" stroke-width=\"1\"/>";
  }
}

// A hold-up of one host, over that host's row.
void WriteCompareBand(const Span& s, double x1, double x2, double y, const char* host,
                      std::ostream& o) {
  // The caller has already turned the times into x1 and x2; y is the top of the host's row, and
  // the band is inset by 2 above and below. As in the single picture, a very short span is widened
  // to 1.5 so that it can be seen.
  const bool busy = s.kind == Span::Busy;
  o << "<g class=\"band " << (busy ? "busy" : "loop") << "\"><title>" << host << ": "
    << (busy ? "busy " : "nested loop ") << s.to - s.from << " ms"
    << (s.window.empty() ? std::string() : " in " + Esc(s.window) + "'s procedure") << " ("
    << s.from << " to " << s.to << ")</title><rect x=\"" << Num(x1) << "\" y=\"" << Num(y + 2)
    << "\" width=\"" << Num(std::max(1.5, x2 - x1)) << "\" height=\"" << kCmpRow - 4 << "\" fill=\""
    << (busy ? kBusy : "url(#hatch)") << "\"" << (busy ? " fill-opacity=\"0.14\"" : "")
    << "/></g>\n";
}

}  // namespace

// Draws a group of two rows for each window, the emulated host above and Windows below, with joins
// between paired deliveries. It takes the pairing, the reasons and the faults from the comparison
// as they are, and uses the saved runs for their ends, spans and captions.
void WriteCompareSvg(const Scenario& sc, const Comparison& c, const SavedRun& emulated,
                     const SavedRun& windows, std::ostream& o) {
  // The windows that have a kind of delivery, in the scenario's order.
  std::vector<std::string> shown;
  // The inner loop stops at the first kind that belongs to the window, so a window with several
  // kinds is listed once. Windows that neither run delivered to are left out and take no space.
  for (const std::string& w : sc.windows) {
    for (const DeliveryKind& k : c.kinds) {
      if (k.window == w) {
        shown.push_back(w);
        break;
      }
    }
  }
  const std::size_t drawn = std::min(shown.size(), kMaxWindows);
  const double plot = kWidth - kLeft - kRight;
  // The longest of both runs and the planned length sets the axis, so both rows share one scale
  // and a run that stopped early shows as a gap on the right. The 1 prevents a division by zero.
  const double end = static_cast<double>(
      std::max<Millis>({emulated.end, windows.end, sc.runUntil, static_cast<Millis>(1)}));
  auto X = [&](Millis t) { return kLeft + plot * static_cast<double>(t) / end; };
  // This comes to 22 + 80 + 12 = 114 for each window. With one window the axis is at 92 + 114 =
  // 206, and without faults the height is 324.
  const double group = kCmpHeading + 2 * kCmpRow + kCmpGap;
  const double top = 92;
  const double axisY = top + group * static_cast<double>(std::max<std::size_t>(drawn, 1));
  // At most six faults are written out under the legend, each adding 16 to the height.
  const std::size_t faultLines = std::min<std::size_t>(c.faults.size(), 6);
  const double height = axisY + 118 + 16 * static_cast<double>(faultLines);

  o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
    << Num(height) << "\" viewBox=\"0 0 " << kWidth << " " << Num(height)
    << "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
  // This is a separate document from the one WriteSvg makes, so it needs its own definition of the
  // hatch that WriteCompareBand and the legend refer to.
  o << "<defs><pattern id=\"hatch\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
       "patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\""
    << kPump << "\" fill-opacity=\"0.05\"/><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"8\" stroke=\""
    << kPump << "\" stroke-opacity=\"0.25\" stroke-width=\"3\"/></pattern></defs>\n";
  o << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  o << "<text x=\"24\" y=\"32\" font-size=\"20\" font-weight=\"bold\" fill=\"" << kInk << "\">"
    << Esc(sc.file) << " on both hosts</text>\n";
  std::ostringstream sub;
  sub << "above: the emulated host, " << emulated.end << " ms in virtual time, resolution "
      << emulated.resolution << "  \u00b7  below: Windows (KORVAN.DLL), " << windows.end
      << " ms in real time";
  if (!windows.file.empty()) sub << ", " << BaseName(windows.file);
  o << "<text x=\"24\" y=\"54\" fill=\"" << kMuted << "\">" << Esc(sub.str()) << "</text>\n";
  std::ostringstream verdict;
  // The verdict depends on the faults alone, so runs with unmatched or distant deliveries can
  // still agree within the allowances. The four counts are read by index and must be in
  // MatchKind's order.
  verdict << (c.faults.empty() ? "the runs agree within the allowances" : "the runs differ")
          << "  \u00b7  " << c.count[0] << " matched  \u00b7  " << c.count[1] << " more than "
          << kOrderGapMs << " ms apart  \u00b7  " << c.count[2]
          << " only on the emulated host  \u00b7  " << c.count[3] << " only on Windows";
  o << "<text x=\"24\" y=\"74\" font-weight=\"bold\" fill=\""
    << (c.faults.empty() ? "#1e7b34" : kOnlyEmulated) << "\">" << Esc(verdict.str()) << "</text>\n";

  // Grid and axis.
  const double step = NiceStep(end);
  o << "<g stroke=\"#e3e6ea\" stroke-width=\"1\">\n";
  for (double t = 0; t <= end + 1e-9; t += step) {
    const double x = kLeft + plot * t / end;
    o << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(top) << "\" x2=\"" << Num(x) << "\" y2=\""
      << Num(axisY) << "\"/>\n";
  }
  o << "</g>\n<line x1=\"" << kLeft << "\" y1=\"" << Num(axisY) << "\" x2=\"" << kLeft + plot
    << "\" y2=\"" << Num(axisY) << "\" stroke=\"" << kInk << "\"/>\n<g fill=\"" << kMuted
    << "\" text-anchor=\"middle\">\n";
  for (double t = 0; t <= end + 1e-9; t += step) {
    const double x = kLeft + plot * t / end;
    o << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(axisY) << "\" x2=\"" << Num(x) << "\" y2=\""
      << Num(axisY + 5) << "\" stroke=\"" << kInk << "\"/><text x=\"" << Num(x) << "\" y=\""
      << Num(axisY + 18) << "\">" << static_cast<unsigned long long>(t) << "</text>\n";
  }
  o << "</g>\n<text x=\"" << kLeft - 10 << "\" y=\"" << Num(axisY + 18)
    << "\" text-anchor=\"end\" fill=\"" << kMuted << "\">ms</text>\n";

  for (std::size_t wi = 0; wi < drawn; ++wi) {
    const std::string& w = shown[wi];
    const double gy = top + group * static_cast<double>(wi);
    // For the first window the heading starts at 92, the rows at 114 and 154, and their centre
    // lines are at 134 and 174.
    const double ey = gy + kCmpHeading, wy = ey + kCmpRow;  // the two rows' tops
    const double ec = ey + kCmpRow / 2, wc = wy + kCmpRow / 2;
    o << "<g class=\"window\">\n<rect x=\"0\" y=\"" << Num(ey) << "\" width=\"" << kWidth
      << "\" height=\"" << kCmpRow << "\" fill=\"#f3f5f8\"/>\n<rect x=\"0\" y=\"" << Num(wy)
      << "\" width=\"" << kWidth << "\" height=\"" << kCmpRow << "\" fill=\"#fbf9f2\"/>\n";
    o << "<line x1=\"" << kLeft << "\" y1=\"" << Num(wy) << "\" x2=\"" << kLeft + plot << "\" y2=\""
      << Num(wy) << "\" stroke=\"#d5d9de\"/>\n";
    o << "<text x=\"14\" y=\"" << Num(ey + 17) << "\" font-weight=\"bold\" font-size=\"13\" fill=\""
      << kInk << "\">" << Esc(w) << "</text><text x=\"14\" y=\"" << Num(ey + 32)
      << "\" font-size=\"11\" fill=\"" << kMuted << "\">emulated host</text>\n<text x=\"14\" y=\""
      << Num(wy + 17) << "\" font-weight=\"bold\" font-size=\"13\" fill=\"" << kInk << "\">"
      << Esc(w) << "</text><text x=\"14\" y=\"" << Num(wy + 32) << "\" font-size=\"11\" fill=\""
      << kMuted << "\">Windows (KORVAN.DLL)</text>\n";
    // The spans are not filtered by window: each hold-up appears in the host's row of every window
    // drawn, and the tooltip names the window whose procedure it was, if one is recorded.
    for (const Span& s : emulated.spans)
      WriteCompareBand(s, X(s.from), X(s.to), ey, "emulated host", o);
    for (const Span& s : windows.spans) WriteCompareBand(s, X(s.from), X(s.to), wy, "Windows", o);

    // The line of schedules: a mark in the schedule's colour and what it is.
    double hx = kLeft;
    // Walks the full list and skips other windows' kinds, so that k stays the index which the
    // matches also use. Counting only this window's kinds would give the heading colours that
    // differ from those of the marks.
    for (std::size_t k = 0; k < c.kinds.size(); ++k) {
      const DeliveryKind& kind = c.kinds[k];
      if (kind.window != w) continue;
      const char* colour = kPalette[k % (sizeof kPalette / sizeof kPalette[0])];
      o << "<g>";
      WriteMark(hx + 6, gy + kCmpHeading / 2 + 2, kind.posted, colour, o);
      std::ostringstream t;
      t << (kind.labels.empty() ? "?" : kind.labels) << "  " << kind.message;
      // A line number above zero ties the kind to a schedule in the scenario; without one there is
      // no period to show, and the text says that no schedule accounts for it.
      if (kind.line > 0) {
        t << " every " << kind.period << " ms, " << (kind.posted ? "posted" : "sent") << " (line "
          << kind.line << ")";
      } else {
        t << ", no schedule of the scenario";
      }
      t << ": " << kind.emulated << " and " << kind.windows;
      o << "<text x=\"" << Num(hx + 16) << "\" y=\"" << Num(gy + kCmpHeading / 2 + 6)
        << "\" font-size=\"11\" fill=\"" << kInk << "\">" << Esc(t.str()) << "</text></g>\n";
      // Advances by an estimate of 6.2 units per byte of text plus the mark and a gap, since the
      // real text width is not known here.
      hx += 30 + 6.2 * static_cast<double>(t.str().size());
    }

    // The joins first, then the marks over them.
    for (const Match& m : c.matches) {
      const DeliveryKind& kind = c.kinds[m.kind];
      // Only these two kinds have a time on both hosts. The others have one end and so nothing to
      // join.
      if (kind.window != w || (m.how != MatchKind::Matched && m.how != MatchKind::Apart)) continue;
      const bool apart = m.how == MatchKind::Apart;
      // Runs from 7 below the upper centre to 7 above the lower one, the half height of a diamond,
      // so the line touches the marks. It slants when the two times differ.
      o << "<line class=\"join " << KindClass(m.how) << "\" x1=\"" << Num(X(m.emulated))
        << "\" y1=\"" << Num(ec + 7) << "\" x2=\"" << Num(X(m.windows)) << "\" y2=\"" << Num(wc - 7)
        << "\" stroke=\"" << KindColour(m.how) << "\" stroke-width=\"" << (apart ? "2.5" : "1")
        << "\"/>\n";
    }
    // Deliveries at one instant of one row share a mark, which says how many.
    std::map<std::pair<int, long>, int> together;
    for (const Match& m : c.matches) {
      if (c.kinds[m.kind].window != w) continue;
      // The key is the row, 0 for emulated and 1 for Windows, and the x position rounded to a
      // whole unit. Deliveries a few milliseconds apart can therefore share a count: on an axis of
      // 10000 ms, times 0 and 3 both round to 230. A delivery paired on both hosts is counted once
      // in each row.
      if (m.how != MatchKind::OnlyWindows) ++together[{0, std::lround(X(m.emulated))}];
      if (m.how != MatchKind::OnlyEmulated) ++together[{1, std::lround(X(m.windows))}];
    }
    for (const auto& [at, n] : together) {
      // A single delivery needs no count beside its mark.
      if (n < 2) continue;
      o << "<text x=\"" << at.second + 12 << "\" y=\"" << Num((at.first ? wc : ec) - 8)
        << "\" font-size=\"10\" font-weight=\"bold\" fill=\"" << kInk << "\">\u00d7" << n
        << "</text>\n";
    }
    for (const Match& m : c.matches) {
      const DeliveryKind& kind = c.kinds[m.kind];
      if (kind.window != w) continue;
      // Uses the same index and modulus as the heading line, which is what lets a reader trace a
      // mark to its schedule.
      const char* colour = kPalette[m.kind % (sizeof kPalette / sizeof kPalette[0])];
      std::ostringstream title;
      title << (kind.labels.empty() ? "?" : kind.labels) << ": " << KindText(m.how);
      // Each host's time is given only if the delivery took place there, as the other field has no
      // meaning for a one-sided match.
      if (m.how != MatchKind::OnlyWindows) title << ", emulated host " << m.emulated;
      if (m.how != MatchKind::OnlyEmulated) title << ", Windows " << m.windows;
      if (m.how != MatchKind::Matched) {
        // The reason may be null, which is reported in words; it is dereferenced only after a
        // test.
        title << "; " << (m.reason ? m.reason->what : "no documented reason");
        if (m.reason) title << " (" << m.reason->where << ")";
      }
      o << "<g class=\"delivery " << KindClass(m.how) << "\"><title>" << Esc(title.str())
        << "</title>";
      // Side 0 is the emulated row and side 1 the Windows row. Both marks go into one group, so
      // hovering over either shows the same tooltip with both times.
      for (int side = 0; side < 2; ++side) {
        const bool emu = side == 0;
        if ((emu && m.how == MatchKind::OnlyWindows) || (!emu && m.how == MatchKind::OnlyEmulated))
          continue;
        const double x = X(emu ? m.emulated : m.windows), y = emu ? ec : wc;
        // The halo is written before the mark and is larger, so it surrounds the mark in the
        // colour of the difference while the mark keeps its schedule's colour.
        if (m.how != MatchKind::Matched) {
          o << "<circle cx=\"" << Num(x) << "\" cy=\"" << Num(y) << "\" r=\"10.5\" fill=\""
            << KindColour(m.how) << "\" fill-opacity=\"0.16\" stroke=\"" << KindColour(m.how)
            << "\" stroke-width=\"2.5\"/>";
        }
        WriteMark(x, y, kind.posted, colour, o);
      }
      o << "</g>\n";
    }
    o << "</g>\n";
  }
  // Stands in the space of the one group that axisY keeps even when no window is drawn.
  if (shown.empty()) {
    o << "<text x=\"" << Num(kLeft + plot / 2) << "\" y=\"" << Num(top + 40)
      << "\" text-anchor=\"middle\" fill=\"" << kMuted
      << "\">no deliveries on either host</text>\n";
  }
  if (shown.size() > drawn) {
    o << "<text x=\"14\" y=\"" << Num(axisY + 18) << "\" fill=\"" << kMuted << "\">"
      << shown.size() - drawn << " more windows not drawn</text>\n";
  }

  // The legend: the marks, each kind of difference, the hold-ups.
  double gx = 24, gy = axisY + 50;
  o << "<g font-size=\"12\" fill=\"" << kInk << "\">\n";
  // The sample marks borrow the first palette colour; here only the shape carries meaning, not the
  // colour.
  WriteMark(gx + 6, gy, true, kPalette[0], o);
  o << "<text x=\"" << Num(gx + 16) << "\" y=\"" << Num(gy + 4) << "\">posted</text>\n";
  gx += 74;
  WriteMark(gx + 6, gy, false, kPalette[0], o);
  o << "<text x=\"" << Num(gx + 16) << "\" y=\"" << Num(gy + 4) << "\">sent</text>\n";
  gx += 62;
  for (MatchKind k :
       {MatchKind::Matched, MatchKind::Apart, MatchKind::OnlyEmulated, MatchKind::OnlyWindows}) {
    o << "<g class=\"legend " << KindClass(k) << "\">";
    // The entry is put together as the picture does it: a line for the kinds that are joined, a
    // halo for those that are not a plain match, and both for the pairs that are far apart.
    if (k == MatchKind::Matched || k == MatchKind::Apart) {
      o << "<line x1=\"" << Num(gx + 4) << "\" y1=\"" << Num(gy - 8) << "\" x2=\"" << Num(gx + 14)
        << "\" y2=\"" << Num(gy + 8) << "\" stroke=\"" << KindColour(k) << "\" stroke-width=\""
        << (k == MatchKind::Apart ? "2.5" : "1.5") << "\"/>";
    }
    if (k != MatchKind::Matched) {
      o << "<circle cx=\"" << Num(gx + 9) << "\" cy=\"" << Num(gy) << "\" r=\"8\" fill=\""
        << KindColour(k) << "\" fill-opacity=\"0.16\" stroke=\"" << KindColour(k)
        << "\" stroke-width=\"2.5\"/>";
    }
    const std::string text = k == MatchKind::Matched ? "matched, joined" : KindText(k);
    o << "<text x=\"" << Num(gx + 24) << "\" y=\"" << Num(gy + 4) << "\">" << Esc(text)
      << "</text></g>\n";
    // The texts vary in length, so the step is estimated at 6.6 units per character plus 44 for
    // the symbol and the gap.
    gx += 44 + 6.6 * static_cast<double>(text.size());
  }
  // Starts the second row of the legend at the left margin, 26 below the first.
  gx = 24;
  gy += 26;
  o << "<rect x=\"" << Num(gx) << "\" y=\"" << Num(gy - 7)
    << "\" width=\"22\" height=\"14\" fill=\"" << kBusy << "\" fill-opacity=\"0.25\"/><text x=\""
    << Num(gx + 28) << "\" y=\"" << Num(gy + 4) << "\">busy procedure</text>\n";
  gx += 150;
  o << "<rect x=\"" << Num(gx) << "\" y=\"" << Num(gy - 7)
    << "\" width=\"22\" height=\"14\" fill=\"url(#hatch)\" stroke=\"" << kPump
    << "\" stroke-opacity=\"0.4\"/><text x=\"" << Num(gx + 28) << "\" y=\"" << Num(gy + 4)
    << "\">nested message loop</text>\n";
  gx += 180;
  o << "<text x=\"" << Num(gx) << "\" y=\"" << Num(gy + 4) << "\" fill=\"" << kMuted
    << "\">hover over a mark for its times and the documented reason of a difference</text>\n";
  o << "</g>\n";
  // The first fault is 104 below the axis and the rest follow at 16 each, which matches the height
  // reserved above. The heading's verdict still reflects faults beyond the sixth.
  for (std::size_t i = 0; i < faultLines; ++i) {
    o << "<text class=\"fault\" x=\"24\" y=\"" << Num(gy + 28 + 16 * static_cast<double>(i))
      << "\" font-size=\"11\" fill=\"" << kOnlyEmulated << "\">differs: " << Esc(c.faults[i])
      << "</text>\n";
  }
  o << "</svg>\n";
}

}  // namespace korvan::sim
