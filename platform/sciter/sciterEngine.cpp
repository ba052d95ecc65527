// The engine behind the "SciterAPI" table: windows, element operations, styles,
// layout and painting (through the page renderer), resource requests, behaviors,
// events, pointer input, timers and page snapshots.
#include "platform/sciter/sciterApi.h"

#include "platform/sciter/cssSelector.h"
#include "platform/sciter/htmlTree.h"
#include "platform/sciter/leakChecks.h"
#include "platform/sciter/pageRender.h"
#include "platform/sciter/utf16Text.h"

#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include <cairo.h>

namespace
{
// State bits as elements carry them. The snapshot writer pairs bit number n with
// css_state_name(n), so the values must agree with that table: 0x2 is bit 1, 0x40 is bit 6.
constexpr uint32_t STATE_HOVER = 0x2;
constexpr uint32_t STATE_ACTIVE = 0x4;
constexpr uint32_t STATE_FOCUS = 0x8;
constexpr uint32_t STATE_CHECKED = 0x40;
constexpr uint32_t STATE_DISABLED = 0x80;
constexpr uint32_t STATE_READONLY = 0x100;

// One window-level subscription. The pair of proc and tag identifies it, and subscription is a
// mask of event groups tested before each call.
struct WindowHandler
{
  ElementEventProc *proc;
  void *tag;
  uint32_t subscription;
};
} // namespace

// One page with what is needed to draw it and feed it events. Elements point back here through
// their window field, which join_window sets and leave_window clears.
struct SciterWindowObject
{
  SciterElementNode *root = nullptr;
  SciterRect frame{};
  SciterHostCallback *callback = nullptr;
  void *callbackParam = nullptr;
  std::vector<WindowHandler> handlers;
  // Requests the host has not answered yet, keyed by URI. It is a multimap because several
  // elements may wait for the same URI, each with its own entry.
  std::multimap<std::u16string, SciterElementNode *> pendingLoads; // each holds a use
  std::vector<CssRule> rules;
  // Set when a sheet may have come, gone or changed; refresh_rules then rebuilds the list at its
  // next use.
  bool rulesDirty = true;
  uint32_t viewWidth = 0, viewHeight = 0; // 0: the frame's size
  // Starts at 1 while laidOut starts at 0, so the first layout_window call does its work.
  uint64_t changes = 1;                   // rises with anything that may change the drawing
  SciterElementNode *hover = nullptr;     // under the pointer; holds a use
  SciterElementNode *pressed = nullptr;   // took the last press; holds a use
  // Declared before render, so it is destroyed after the renderer that was built from it.
  std::unique_ptr<PageHost> host;
  std::unique_ptr<PageRender> render;
  uint64_t laidOut = 0; // the change count the layout is of
  uint32_t laidOutWidth = 0, laidOutHeight = 0;
  std::map<std::string, std::string> loaded; // style and image resources by URI
  // A URI stays here whatever the answer was, so a failed load is not requested again at every
  // layout.
  std::set<std::string> asked;               // style resources requested once
};

namespace
{
// A repeating element timer on the engine's clock. The list is shared by all windows, and interval
// is at least 1 because set_timer stores no zero.
struct Timer
{
  SciterElementNode *element; // holds a use
  uint32_t interval;
  uintptr_t id;
  uint64_t due;
};

// Milliseconds. Only advance_clock moves it, so timers stand still between its calls.
uint64_t clockNow = 0;
std::vector<Timer> timers;

// The uint8_t cast matters: tolower is undefined for negative char values, which UTF-8 bytes can
// be.
std::string lower(std::string s)
{
  for (char &c : s)
    c = char(std::tolower(uint8_t(c)));
  return s;
}

// Visits a node before its children, in document order. The function must not change the tree
// during the walk, so callers that alter nodes or call out to handlers collect the nodes in a
// vector first.
template <class F> void walk(SciterElementNode *n, const F &f)
{
  f(n);
  for (SciterElementNode *c : n->children)
    walk(c, f);
}

// ---- styles ----

void refresh_rules(SciterWindowObject *w)
{
  // Rebuilds the window's rule list from its style elements and loaded links, only when something
  // marked it dirty.
  if (!w->rulesDirty)
    return;
  w->rules.clear();
  // Runs on across sheets: after a first sheet of 3 rules the next one is parsed with 3, so that
  // later sheets win ties in specificity.
  uint32_t order = 0;
  walk(w->root,
       [&](SciterElementNode *n)
       {
         if (!n->isElement())
           return;
         std::string text;
         if (n->tag == "style")
           text = n->textContent();
         else if (n->tag == "link" && !n->sheetText.empty())
           text = n->sheetText;
         else
           return;
         auto rules = css_parse_sheet(text, order);
         order += uint32_t(rules.size());
         for (auto &r : rules)
           w->rules.push_back(std::move(r));
       });
  w->rulesDirty = false;
}

// One property's declared value: run-time style first, then the style attribute, then the best
// matching rule. Nothing is inherited from parents, and a property no one declares gives an empty
// string.
std::string computed_style(SciterElementNode *n, const std::string &name)
{
  for (const auto &d : n->runtimeStyles)
    if (d.first == name)
      return d.second;
  if (const std::string *inl = n->attr("style"))
    for (const auto &d : css_parse_declarations(*inl))
      if (d.first == name)
        return d.second;
  if (!n->window)
    return {};
  refresh_rules(n->window);
  const CssRule *best = nullptr;
  const std::string *bestValue = nullptr;
  for (const CssRule &r : n->window->rules)
  {
    // The higher specificity wins, and on equal specificity the later rule. The name is compared
    // first because matching a selector is the dearer test.
    for (const auto &d : r.declarations)
      if (d.first == name && css_matches(r.selector, n))
        if (!best || r.selector.specificity > best->selector.specificity ||
            (r.selector.specificity == best->selector.specificity && r.order > best->order))
        {
          best = &r;
          bestValue = &d.second;
        }
  }
  return bestValue ? *bestValue : std::string();
}

// Enough where the drawing may change but the sheets do not, such as states, values and run-time
// styles. A null window, as a detached element has, is accepted.
void touch(SciterWindowObject *w)
{
  if (w)
    w->changes++;
}

// For changes to attributes or content, which may alter the sheets themselves, for example the
// text of a style element.
void mark_changed(SciterElementNode *n)
{
  if (n && n->window)
  {
    n->window->rulesDirty = true;
    touch(n->window);
  }
}

// ---- controls ----

uint32_t control_type(const SciterElementNode *n)
{
  if (!n || !n->isElement())
    return CTL_NO;
  if (n->tag == "input")
  {
    const std::string *t = n->attr("type");
    std::string type = t ? lower(*t) : "text";
    if (type == "checkbox")
      return CTL_CHECKBOX;
    if (type == "radio")
      return CTL_RADIO;
    if (type == "button" || type == "submit" || type == "reset")
      return CTL_BUTTON;
    // A missing type and any type not named above count as a text edit.
    return CTL_EDIT;
  }
  if (n->tag == "button")
    return CTL_BUTTON;
  if (n->tag == "select")
    return CTL_SELECT;
  if (n->tag == "textarea")
    return CTL_TEXTAREA;
  return CTL_NO;
}

std::vector<SciterElementNode *> options_of(SciterElementNode *select)
{
  std::vector<SciterElementNode *> out;
  walk(select,
       [&](SciterElementNode *n)
       {
         if (n->isElement() && n->tag == "option")
           out.push_back(n);
       });
  return out;
}

// An option without a value attribute is known by its text.
std::string option_value(const SciterElementNode *o)
{
  const std::string *v = o->attr("value");
  return v ? *v : o->textContent();
}

// Once a value has been typed or set it replaces the markup for good, even when it is empty; that
// is why valueSet exists beside value.
std::string edit_text(const SciterElementNode *n)
{
  if (n->valueSet)
    return n->value;
  if (n->tag == "textarea")
    return n->textContent();
  const std::string *v = n->attr("value");
  return v ? *v : std::string();
}

// States a control takes from its markup when it joins a page.
void init_control_state(SciterElementNode *n)
{
  // Flags are only added here, so a state set before the element joined the page stays.
  if (n->attr("disabled"))
    n->state |= STATE_DISABLED;
  if (n->attr("readonly"))
    n->state |= STATE_READONLY;
  uint32_t type = control_type(n);
  if ((type == CTL_CHECKBOX || type == CTL_RADIO) && n->attr("checked"))
    n->state |= STATE_CHECKED;
  if (type == CTL_SELECT)
  {
    auto options = options_of(n);
    SciterElementNode *chosen = nullptr;
    // With several options marked selected the last one wins; with none the first option is
    // chosen, so a select that has options starts with one checked.
    for (SciterElementNode *o : options)
      if (o->attr("selected"))
        chosen = o;
    if (!chosen && !options.empty())
      chosen = options.front();
    for (SciterElementNode *o : options)
      o->state = o == chosen ? (o->state | STATE_CHECKED) : (o->state & ~STATE_CHECKED);
  }
}

// ---- events ----

uint32_t subscription_of(SciterElementNode *n)
{
  // A procedure that does not answer the request hears every group.
  uint32_t groups = HANDLE_MOUSE | HANDLE_FOCUS | HANDLE_TIMER | HANDLE_BEHAVIOR_EVENT;
  // The procedure overwrites groups if it answers the request. It is asked again at every step of
  // a dispatch, so a changed answer takes effect at once.
  n->proc(n->procTag, n, SUBSCRIPTIONS_REQUEST, &groups);
  return groups;
}

std::vector<SciterElementNode *> path_to(SciterElementNode *target)
{
  std::vector<SciterElementNode *> path;
  for (SciterElementNode *p = target; p; p = p->parent)
    path.push_back(p);
  std::reverse(path.begin(), path.end());
  return path;
}

// Window handlers first (sinking), the elements from the root down (sinking),
// back up from the target (bubbling), and the window handlers last. After a
// handler answers true the rest see the event with the HANDLED flag.
// `builtIn` (may be null) is an element on the path whose own control behavior handles
// the event: from its bubbling step on, the rest see the HANDLED flag.
template <class MakeParams>
bool dispatch(SciterElementNode *target, uint32_t group, uint32_t cmd, const MakeParams &call,
              SciterElementNode *builtIn = nullptr)
{
  SciterWindowObject *w = target->window;
  std::vector<SciterElementNode *> path = path_to(target);
  // Handlers may remove elements from the page, so each node on the path is held until the
  // dispatch ends.
  for (SciterElementNode *n : path)
    node_use(n);
  bool handled = false;
  // Event code, phase and HANDLED share one word: a MOUSE_DOWN (4) on its way down is 0x8004, and
  // the same press bubbling after someone handled it is 0x10004.
  auto flags = [&](uint32_t phase) { return cmd | phase | (handled ? uint32_t(HANDLED) : 0u); };
  // A copy, because a handler may attach another one and reallocate the window's vector during the
  // loop.
  std::vector<WindowHandler> handlers = w ? w->handlers : std::vector<WindowHandler>();
  for (const WindowHandler &h : handlers)
    if (h.subscription & group)
      handled |= call(h.proc, h.tag, target, flags(SINKING)) != 0;
  // proc is tested at each step, not once up front, since an earlier handler may have caused this
  // element's behavior to detach.
  for (SciterElementNode *n : path)
    if (n->proc && (subscription_of(n) & group))
      handled |= call(n->proc, n->procTag, n, flags(SINKING)) != 0;
  for (auto it = path.rbegin(); it != path.rend(); ++it)
  {
    if ((*it)->proc && (subscription_of(*it) & group))
      handled |= call((*it)->proc, (*it)->procTag, *it, flags(0)) != 0;
    // Set after the control's own handler ran, so that one still sees the event as unhandled. For
    // a span in a button in a div, span and button bubble normally, then the div and the window
    // see HANDLED. It also makes the dispatch answer true with no handler attached.
    if (*it == builtIn)
      handled = true;
  }
  for (const WindowHandler &h : handlers)
    if (h.subscription & group)
      handled |= call(h.proc, h.tag, target, flags(0)) != 0;
  for (SciterElementNode *n : path)
    node_unuse(n);
  return handled;
}

// The control an event on `e` belongs to: the element itself or the nearest parent that
// is a form control or an option.
SciterElementNode *control_of(SciterElementNode *e)
{
  SciterElementNode *control = e;
  while (control && control_type(control) == CTL_NO && control->tag != "option")
    control = control->parent;
  return control;
}

// A clickable control (button, check box, radio button, an option of a select) handles
// the main button's presses, releases and clicks itself, as the control's own
// behavior does; the handlers above it and the window's last call see them handled.
SciterElementNode *clicking_control(SciterElementNode *target, uint32_t cmd, uint32_t buttons)
{
  // The mask must be exactly the main button. For a release, callers therefore pass the button
  // that changed, as the remaining button state would be 0 and never match.
  if (buttons != MAIN_MOUSE_BUTTON || (cmd != MOUSE_DOWN && cmd != MOUSE_UP && cmd != MOUSE_CLICK))
    return nullptr;
  SciterElementNode *control = control_of(target);
  // A disabled control claims nothing, but the event still travels to the handlers on its path.
  if (!control || (control->state & STATE_DISABLED))
    return nullptr;
  uint32_t type = control_type(control);
  bool clickable = type == CTL_BUTTON || type == CTL_CHECKBOX || type == CTL_RADIO || control->tag == "option";
  return clickable ? control : nullptr;
}

// `point` (root-relative) is where the pointer is; without one, the target's corner.
bool send_mouse(SciterElementNode *target, uint32_t cmd, uint32_t buttons, const int *point = nullptr)
{
  // The point is fixed here, so all handlers of one event get the same coordinates even if one of
  // them causes a new layout.
  int x = point ? point[0] : target->box[0], y = point ? point[1] : target->box[1];
  return dispatch(
      target, HANDLE_MOUSE, cmd,
      [&](ElementEventProc *proc, void *tag, SciterElementNode *he, uint32_t c)
      {
        // Built afresh for each call: target stays the same along the path while the command
        // carries that step's flags.
        MOUSE_PARAMS p{c, target, x, y, buttons};
        return proc(tag, he, HANDLE_MOUSE, &p);
      },
      clicking_control(target, cmd, buttons));
}

bool send_behavior(SciterElementNode *target, uint32_t cmd)
{
  return dispatch(target, HANDLE_BEHAVIOR_EVENT, cmd,
                  [&](ElementEventProc *proc, void *tag, SciterElementNode *he, uint32_t c)
                  {
                    BEHAVIOR_EVENT_PARAMS p{c, target, he};
                    return proc(tag, he, HANDLE_BEHAVIOR_EVENT, &p);
                  });
}

// ---- joining and leaving a page ----

void detach_behavior(SciterElementNode *n)
{
  // Tells a behavior it is leaving its element. proc is cleared before the call, so an event
  // raised from inside the detach handler no longer reaches it and it cannot be detached twice;
  // procTag is cleared after, because the call still needs it.
  if (!n->proc)
    return;
  INITIALIZATION_PARAMS p{BEHAVIOR_DETACH};
  ElementEventProc *proc = n->proc;
  n->proc = nullptr;
  proc(n->procTag, n, HANDLE_INITIALIZATION, &p);
  n->procTag = nullptr;
}

// Cuts a subtree's ties to its window: pointer slots, behaviors, timers and waiting loads. Call it
// before node_remove, while the nodes are still held by the tree, since it releases the uses those
// ties kept.
void leave_window(SciterElementNode *top)
{
  // Collected before anything else, because the detach handlers called below may change the tree.
  std::vector<SciterElementNode *> nodes;
  walk(top, [&](SciterElementNode *n) { nodes.push_back(n); });
  SciterWindowObject *w = top->window;
  if (w)
    for (SciterElementNode **held : {&w->hover, &w->pressed})
      if (*held && std::find(nodes.begin(), nodes.end(), *held) != nodes.end())
      {
        // The slot is emptied before the release, so it never points at a node that the release
        // has freed.
        SciterElementNode *n = *held;
        *held = nullptr;
        node_unuse(n);
      }
  for (SciterElementNode *n : nodes)
  {
    detach_behavior(n);
    n->window = nullptr;
    // Lets an element that is put back into a page be asked for its behavior again.
    n->behaviorAsked = false;
  }
  // Runs after the behaviors were detached, so a timer that a detach handler sets on these nodes
  // is dropped too.
  for (size_t i = 0; i < timers.size();)
  {
    if (std::find(nodes.begin(), nodes.end(), timers[i].element) != nodes.end())
    {
      SciterElementNode *e = timers[i].element;
      timers.erase(timers.begin() + ptrdiff_t(i));
      node_unuse(e);
    }
    else
      i++;
  }
  if (w)
  {
    for (auto it = w->pendingLoads.begin(); it != w->pendingLoads.end();)
      if (std::find(nodes.begin(), nodes.end(), it->second) != nodes.end())
      {
        node_unuse(it->second);
        it = w->pendingLoads.erase(it);
      }
      else
        ++it;
    // The subtree may have held style or link elements, whose rules must go with it.
    w->rulesDirty = true;
    touch(w);
  }
}

// Registers the wait before calling the host, because the host may answer through data_ready
// inside the callback. Without a callback the request is dropped, not kept for later.
void request_resource(SciterWindowObject *w, SciterElementNode *n, const std::string &uri)
{
  if (!w->callback || uri.empty())
    return;
  std::u16string u16 = utf8_to_utf16(uri);
  node_use(n);
  auto it = w->pendingLoads.emplace(u16, n);
  SCN_LOAD_DATA note{};
  note.code = SC_LOAD_DATA;
  note.hwnd = w;
  note.uri = u16.c_str();
  note.principal = n;
  uint32_t result = w->callback(&note, w->callbackParam);
  if (result == LOAD_DISCARD)
  {
    // The entry may be gone already if data_ready or leave_window ran during the callback, and
    // then its use was released there. Comparing iterators removes this request only, not another
    // element's wait for the same URI.
    for (auto p = w->pendingLoads.equal_range(u16); p.first != p.second; ++p.first)
      if (p.first == it)
      {
        w->pendingLoads.erase(it);
        node_unuse(n);
        break;
      }
  }
}

// Asks the host for a behavior for each element under top whose style names one. Callers run it
// again when new attributes or sheets may have given an element a behavior.
void ask_behaviors(SciterWindowObject *w, SciterElementNode *top)
{
  std::vector<SciterElementNode *> nodes;
  walk(top,
       [&](SciterElementNode *n)
       {
         if (n->isElement())
           nodes.push_back(n);
       });
  for (SciterElementNode *n : nodes)
  {
    // An earlier callback in this loop may have taken the element off the page, or asked for it
    // already through a nested call.
    if (n->behaviorAsked || n->window != w || !w->callback)
      continue;
    std::string name = computed_style(n, "behavior");
    if (name.empty() || name == "none")
      continue;
    // Set only once a behavior name was found, so an element without one is looked at again next
    // time. It is set before the callback to keep a nested call from asking twice.
    n->behaviorAsked = true;
    SCN_ATTACH_BEHAVIOR note{};
    note.code = SC_ATTACH_BEHAVIOR;
    note.hwnd = w;
    note.element = n;
    note.behaviorName = name.c_str();
    if (w->callback(&note, w->callbackParam) == 1 && note.elementProc)
    {
      n->proc = note.elementProc;
      n->procTag = note.elementTag;
      INITIALIZATION_PARAMS p{BEHAVIOR_ATTACH};
      // The attach notice comes after proc and tag are stored, so the behavior can already receive
      // events raised from inside it.
      n->proc(n->procTag, n, HANDLE_INITIALIZATION, &p);
    }
  }
}

// Makes a subtree part of the page. All nodes get their window and control state before the first
// host callback, so a callback that looks at the page finds it complete; loads follow, behaviors
// come last.
void join_window(SciterWindowObject *w, SciterElementNode *top)
{
  if (!w)
    return;
  std::vector<SciterElementNode *> nodes;
  walk(top,
       [&](SciterElementNode *n)
       {
         n->window = w;
         if (n->isElement())
           nodes.push_back(n);
       });
  w->rulesDirty = true;
  touch(w);
  for (SciterElementNode *n : nodes)
    init_control_state(n);
  for (SciterElementNode *n : nodes)
  {
    // An earlier load's callback may have moved this element away.
    if (n->window != w)
      continue;
    if (n->tag == "img" && n->attr("src"))
      request_resource(w, n, *n->attr("src"));
    // The rel test looks for the word anywhere, so a value such as "alternate stylesheet" is
    // loaded as well.
    const std::string *rel = n->attr("rel");
    if (n->tag == "link" && n->attr("href") && rel && lower(*rel).find("stylesheet") != std::string::npos)
      request_resource(w, n, *n->attr("href"));
  }
  ask_behaviors(w, top);
}

void clear_children(SciterElementNode *n)
{
  // A copy, because node_remove changes the list being walked.
  std::vector<SciterElementNode *> old = n->children;
  for (SciterElementNode *c : old)
  {
    leave_window(c);
    node_remove(c);
  }
}

// ---- layout ----

// The declarations the cascade gives `n`, in cascade order (a later one wins): the
// matching rules by specificity and order, the style attribute, the run-time styles.
// The URLs they name go to `urls`.
std::string cascaded_style(SciterElementNode *n, std::vector<std::string> *urls)
{
  std::string out;
  auto add = [&](const CssDeclarations &decls)
  {
    for (const auto &d : decls)
    {
      out += d.first + ": " + d.second + "; ";
      // The search runs on a lower-case copy of equal length, and the text is cut from the
      // original at the same offsets, so URL( is found and the URI keeps its case. For
      // URL("a.png") the match is at 0 and the bracket at 11; the 7 characters from 4 on lose
      // their quotes and give a.png.
      std::string value = lower(d.second);
      for (size_t at = value.find("url("); urls && at != std::string::npos; at = value.find("url(", at + 4))
      {
        size_t close = d.second.find(')', at);
        // An unclosed url( ends the search in this value.
        if (close == std::string::npos)
          break;
        std::string u = d.second.substr(at + 4, close - at - 4);
        while (!u.empty() && (u.front() == ' ' || u.front() == '"' || u.front() == '\''))
          u.erase(0, 1);
        while (!u.empty() && (u.back() == ' ' || u.back() == '"' || u.back() == '\''))
          u.pop_back();
        if (!u.empty())
          urls->push_back(u);
      }
    }
  };
  if (n->window)
  {
    refresh_rules(n->window);
    std::vector<const CssRule *> matched;
    for (const CssRule &r : n->window->rules)
      if (css_matches(r.selector, n))
        matched.push_back(&r);
    // Weakest first, because the text is read with later declarations winning. This is the same
    // ranking computed_style uses to pick its single best rule.
    std::stable_sort(matched.begin(), matched.end(),
                     [](const CssRule *a, const CssRule *b)
                     {
                       return a->selector.specificity != b->selector.specificity
                                  ? a->selector.specificity < b->selector.specificity
                                  : a->order < b->order;
                     });
    for (const CssRule *r : matched)
      add(r->declarations);
  }
  if (const std::string *inl = n->attr("style"))
    add(css_parse_declarations(*inl));
  // Last, so a run-time style overrides both the rules and the style attribute.
  add(n->runtimeStyles);
  return out;
}

// What the renderer asks of a window: the cascade it draws and the resources it loaded.
struct WindowPageHost final : PageHost
{
  // Resources named in styles are only noted here while the renderer works; layout_window starts
  // the loads afterwards.
  SciterWindowObject *w;
  std::vector<std::pair<SciterElementNode *, std::string>> wanted; // url() loads to start
  explicit WindowPageHost(SciterWindowObject *window) : w(window) {}
  std::string cascaded_style(SciterElementNode *n) override
  {
    std::vector<std::string> urls;
    // The leading :: is needed, since inside this struct the plain name means this one-argument
    // method.
    std::string text = ::cascaded_style(n, &urls);
    for (const std::string &u : urls)
      if (w->asked.insert(u).second)
        wanted.emplace_back(n, u);
    return text;
  }
  const std::string *resource(const std::string &uri) override
  {
    auto it = w->loaded.find(uri);
    // Null means not loaded so far. The pointer leads into the map, and a later answer for the
    // same URI replaces the bytes behind it.
    return it == w->loaded.end() ? nullptr : &it->second;
  }
};

uint32_t view_width(const SciterWindowObject *w)
{
  // A pushed view size wins over the creation frame. A frame from 100 to 900 gives 800, and an
  // inverted one gives 0 instead of a huge unsigned number.
  return w->viewWidth ? w->viewWidth : uint32_t(std::max(0, w->frame.right - w->frame.left));
}

uint32_t view_height(const SciterWindowObject *w)
{
  return w->viewHeight ? w->viewHeight : uint32_t(std::max(0, w->frame.bottom - w->frame.top));
}

PageRender &renderer(SciterWindowObject *w)
{
  // Made at first need, so a window that is never measured, painted or hit-tested costs no
  // renderer.
  if (!w->render)
  {
    w->host = std::make_unique<WindowPageHost>(w);
    w->render = std::make_unique<PageRender>(*w->host);
  }
  return *w->render;
}

// Brings the drawn layout in line with the page and the view, at once when either changed.
void layout_window(SciterWindowObject *w)
{
  if (!w->root)
    return;
  PageRender &r = renderer(w);
  uint32_t width = view_width(w), height = view_height(w);
  if (w->laidOut == w->changes && width == w->laidOutWidth && height == w->laidOutHeight)
    return;
  // Recorded before the work starts, so a change made while loads are answered below leaves the
  // counts different and the next call lays out again.
  w->laidOut = w->changes;
  w->laidOutWidth = width;
  w->laidOutHeight = height;
  r.sync(w->root);
  r.layout(int(width), int(height));
  walk(w->root,
       [&](SciterElementNode *n)
       {
         // Results are copied onto the elements, where get_location and send_mouse read them.
         // Undisplayed nodes get a zero box, so no old position survives.
         n->displayed = n->isElement() && r.content_box(n, n->box);
         if (!n->displayed)
           n->box[0] = n->box[1] = n->box[2] = n->box[3] = 0;
       });
  // Loads a style names start once the copy is consistent: an answer may come at once.
  auto *host = static_cast<WindowPageHost *>(w->host.get());
  // Moved out first, because a host answering inside request_resource may cause another layout
  // that fills the list anew.
  auto wanted = std::move(host->wanted);
  host->wanted.clear();
  for (auto &want : wanted)
    if (want.first->window == w)
      request_resource(w, want.first, want.second);
}

// ---- snapshots ----

std::string base64(const std::string &in)
{
  static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3)
  {
    // Three bytes make one 24-bit number, read out as four 6-bit digits from the top.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One or two bytes are left over; missing digits become '='. "M" is 0x4D0000, with digits 19 and
  // 16, giving "TQ=="; "Ma" gives "TWE=".
  if (i < in.size())
  {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size())
      v |= uint8_t(in[i + 1]) << 8;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Goes by the leading bytes, not by the URI. The SVG test searches the whole text, as a prolog or
// comment may come first, and so runs after the fixed signatures.
std::string image_type(const std::string &data)
{
  if (data.rfind("\x89PNG", 0) == 0)
    return "image/png";
  if (data.rfind("\xFF\xD8", 0) == 0)
    return "image/jpeg";
  if (data.rfind("GIF8", 0) == 0)
    return "image/gif";
  if (data.find("<svg") != std::string::npos)
    return "image/svg+xml";
  return "application/octet-stream";
}

void set_attr(std::vector<std::pair<std::string, std::string>> &attrs, const std::string &name, const std::string &v)
{
  for (auto &a : attrs)
    if (a.first == name)
    {
      a.second = v;
      return;
    }
  // A name not present yet is appended, so existing attributes keep their order in the saved page.
  attrs.emplace_back(name, v);
}

void drop_attr(std::vector<std::pair<std::string, std::string>> &attrs, const std::string &name)
{
  attrs.erase(std::remove_if(attrs.begin(), attrs.end(), [&](const auto &a) { return a.first == name; }), attrs.end());
}

// Turns live state into markup while a page is serialized, so that the saved file shows the page
// as it stands. It works on copies of the attributes; the elements themselves stay as they are.
struct SnapshotHooks final : SerializeHooks
{
  void element(const SciterElementNode &n, std::vector<std::pair<std::string, std::string>> &attrs, std::string &tagName,
               bool &replaceContent, std::string &content) const override
  {
    std::string classes;
    // The loop ends at the first bit without a name. Each set state becomes a class with the
    // prefix state-, added after the element's own classes.
    for (size_t bit = 0; css_state_name(bit); bit++)
      if (n.state & (1u << bit))
        classes += std::string(classes.empty() ? "" : " ") + "state-" + css_state_name(bit);
    if (!classes.empty())
    {
      const std::string *c = n.attr("class");
      set_attr(attrs, "class", c && !c->empty() ? *c + " " + classes : classes);
    }
    if (!n.runtimeStyles.empty())
    {
      const std::string *s = n.attr("style");
      CssDeclarations decls = s ? css_parse_declarations(*s) : CssDeclarations();
      for (const auto &r : n.runtimeStyles)
      {
        // A run-time value replaces the inline one in place; a property the attribute lacks is
        // appended.
        bool found = false;
        for (auto &d : decls)
          if (d.first == r.first)
          {
            d.second = r.second;
            found = true;
          }
        if (!found)
          decls.push_back(r);
      }
      set_attr(attrs, "style", css_declarations_text(decls));
    }
    uint32_t type = control_type(&n);
    if (type == CTL_CHECKBOX || type == CTL_RADIO || n.tag == "option")
    {
      const char *name = n.tag == "option" ? "selected" : "checked";
      // Follows the present state, not the markup: a box that was unchecked loses its checked
      // attribute.
      if (n.state & STATE_CHECKED)
        set_attr(attrs, name, "");
      else
        drop_attr(attrs, name);
    }
    if (type == CTL_EDIT && n.valueSet)
      set_attr(attrs, "value", n.value);
    if (type == CTL_TEXTAREA && n.valueSet)
    {
      replaceContent = true;
      // An HTML parser drops one newline directly after the textarea tag. A value that starts with
      // a newline gets an extra one, so that it reads back unchanged.
      content = (!n.value.empty() && n.value[0] == '\n' ? "\n" : "") + html_escape_text(n.value, false);
    }
    if (n.tag == "link" && !n.sheetText.empty())
    {
      // A loaded sheet is written inline as a style element. The attributes are cleared last of
      // all, as rel and href mean nothing there.
      tagName = "style";
      attrs.clear();
      replaceContent = true;
      content = n.sheetText;
    }
    // Embeds the picture, so the saved page shows it without the host that supplied it.
    if (n.tag == "img" && !n.imageData.empty())
      set_attr(attrs, "src", "data:" + image_type(n.imageData) + ";base64," + base64(n.imageData));
  }
};

// ---- the table's functions ----

template <class T> bool valid(T *p)
{
  return p != nullptr;
}

// Flags, delegate and parent are ignored. The window starts with an empty document, so root is set
// from the beginning; the caller ends it with close_window.
HWINDOW create_window(uint32_t, const SciterRect *frame, void *, void *, HWINDOW)
{
  auto *w = new SciterWindowObject;
  if (frame)
    w->frame = *frame;
  w->root = html_parse_document("");
  join_window(w, w->root);
  return w;
}

// Call this before load_html: requests made while no callback is set are dropped, and setting one
// later does not repeat them.
void set_callback(HWINDOW w, SciterHostCallback *callback, void *param)
{
  if (!w)
    return;
  w->callback = callback;
  w->callbackParam = param;
}

BOOL load_html(HWINDOW w, const uint8_t *html, uint32_t length, const char16_t *)
{
  if (!w || !html)
    return 0;
  SciterElementNode *old = w->root;
  // The old page leaves first, which detaches its behaviors and ends its timers and waiting loads;
  // only then is the window's use of its root released. Window handlers and the view size carry
  // over to the new page.
  leave_window(old);
  node_unuse(old);
  w->root = html_parse_document(std::string(reinterpret_cast<const char *>(html), length));
  join_window(w, w->root);
  return 1;
}

// Delivers a resource to all elements waiting for this URI at once. Answers 0 when none is
// waiting, for example because the element left the page meanwhile.
BOOL data_ready(HWINDOW w, const char16_t *uri, const uint8_t *data, uint32_t length)
{
  if (!w || !uri)
    return 0;
  auto range = w->pendingLoads.equal_range(std::u16string(uri));
  if (range.first == range.second)
    return 0;
  std::vector<SciterElementNode *> elements;
  for (auto it = range.first; it != range.second; ++it)
    elements.push_back(it->second);
  // The uses held by the erased entries pass to the local vector and are released one by one at
  // the end.
  w->pendingLoads.erase(range.first, range.second);
  std::string bytes(reinterpret_cast<const char *>(data), data ? length : 0);
  for (SciterElementNode *n : elements)
  {
    if (n->tag == "link")
    {
      n->sheetText = bytes;
      w->rulesDirty = true;
    }
    else
    {
      // Kept twice for two readers: the element's copy goes into snapshots, the one by URI is what
      // the renderer asks for.
      n->imageData = bytes;
      w->loaded[utf16_to_utf8(uri)] = bytes;
    }
  }
  touch(w);
  for (SciterElementNode *n : elements)
  {
    // New rules may name behaviors for elements anywhere on the page, so the whole page is asked,
    // after all the sheets have their text.
    if (n->tag == "link" && n->window == w)
      ask_behaviors(w, w->root);
    node_unuse(n);
  }
  return 1;
}

uint32_t get_min_width(HWINDOW w)
{
  if (!w || !w->root)
    return 0;
  layout_window(w);
  return uint32_t(std::max(0, renderer(w).min_width()));
}

uint32_t get_min_height(HWINDOW w, uint32_t width)
{
  if (!w || !w->root)
    return 0;
  layout_window(w);
  // The width is capped before it becomes an int; a larger unsigned number could turn negative.
  return uint32_t(std::max(0, renderer(w).height_at(int(std::min<uint32_t>(width, 65535)))));
}

BOOL attach_handler(HWINDOW w, ElementEventProc *proc, void *tag, uint32_t subscription)
{
  if (!w || !proc)
    return 0;
  // Attaching the same pair again only changes its groups, so no handler hears an event twice. A
  // subscription of 0 keeps the entry but silences it.
  for (WindowHandler &h : w->handlers)
    if (h.proc == proc && h.tag == tag)
    {
      h.subscription = subscription;
      return 1;
    }
  w->handlers.push_back({proc, tag, subscription});
  return 1;
}

int get_root(HWINDOW w, HELEMENT *root)
{
  if (!w)
    return SCDOM_INVALID_HWND;
  if (!root)
    return SCDOM_INVALID_PARAMETER;
  *root = w->root;
  return SCDOM_OK;
}

int select_elements(HELEMENT root, const char *selector, SciterElementCallback *callback, void *param)
{
  if (!root)
    return SCDOM_INVALID_HANDLE;
  if (!selector || !callback)
    return SCDOM_INVALID_PARAMETER;
  auto list = css_parse_selector(selector);
  if (!list)
    return SCDOM_INVALID_PARAMETER;
  // Matches are gathered before the first callback, which is then free to change the tree. The
  // root itself can be among them.
  std::vector<SciterElementNode *> found;
  walk(root,
       [&](SciterElementNode *n)
       {
         if (css_matches(*list, n))
           found.push_back(n);
       });
  for (SciterElementNode *n : found)
    if (callback(n, param))
      break;
  return SCDOM_OK;
}

int get_parent(HELEMENT e, HELEMENT *parent)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!parent)
    return SCDOM_INVALID_PARAMETER;
  *parent = e->parent;
  // For a root the answer is a null parent together with a failure code.
  return e->parent ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

int get_children_count(HELEMENT e, uint32_t *count)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!count)
    return SCDOM_INVALID_PARAMETER;
  *count = uint32_t(e->elementChildren().size());
  return SCDOM_OK;
}

int get_nth_child(HELEMENT e, uint32_t index, HELEMENT *child)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!child)
    return SCDOM_INVALID_PARAMETER;
  // Indexes count elements only; text nodes between them are skipped.
  auto ch = e->elementChildren();
  *child = index < ch.size() ? ch[index] : nullptr;
  return *child ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

int get_type(HELEMENT e, SciterUtf8Receiver *receiver, void *param)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!receiver)
    return SCDOM_INVALID_PARAMETER;
  receiver(e->tag.c_str(), uint32_t(e->tag.size()), param);
  return SCDOM_OK;
}

int get_attribute(HELEMENT e, const char *name, SciterTextReceiver *receiver, void *param)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!name || !receiver)
    return SCDOM_INVALID_PARAMETER;
  const std::string *v = e->attr(lower(name));
  // A missing attribute fails without calling the receiver, while an empty one calls it with
  // length 0.
  if (!v)
    return SCDOM_OPERATION_FAILED;
  std::u16string u = utf8_to_utf16(*v);
  receiver(u.c_str(), uint32_t(u.size()), param);
  return SCDOM_OK;
}

int get_state(HELEMENT e, uint32_t *state)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!state)
    return SCDOM_INVALID_PARAMETER;
  *state = e->state;
  return SCDOM_OK;
}

int set_state(HELEMENT e, uint32_t set, uint32_t clear, BOOL)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  uint32_t before = e->state;
  // Clear is applied before set, so a bit named in both ends up set. With state 0x44, clear 0x4
  // and set 0x2 the result is 0x42.
  e->state = (e->state & ~clear) | set;
  if (e->state != before)
    touch(e->window);
  return SCDOM_OK;
}

int set_attribute(HELEMENT e, const char *name, const char16_t *value)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!name || !*name)
    return SCDOM_INVALID_PARAMETER;
  std::string n = lower(name);
  // A null value removes the attribute; an empty string keeps it with no text, which is enough for
  // flags such as checked.
  if (!value)
    drop_attr(e->attrs, n);
  else
    e->setAttr(n, utf16_to_utf8(value));
  mark_changed(e);
  // The new attribute may make a rule with a behavior match this element or one below it.
  if (e->window)
    ask_behaviors(e->window, e);
  return SCDOM_OK;
}

int set_style(HELEMENT e, const char *name, const char16_t *value)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!name || !*name)
    return SCDOM_INVALID_PARAMETER;
  std::string n = lower(name);
  // Removed before it is added, so a name occurs at most once. A null or empty value thus takes
  // the run-time style away and lets the sheets show through.
  drop_attr(e->runtimeStyles, n);
  if (value && *value)
    e->runtimeStyles.emplace_back(n, utf16_to_utf8(value));
  touch(e->window);
  return SCDOM_OK;
}

int get_style(HELEMENT e, const char *name, SciterTextReceiver *receiver, void *param)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!name || !receiver)
    return SCDOM_INVALID_PARAMETER;
  std::u16string u = utf8_to_utf16(computed_style(e, lower(name)));
  receiver(u.c_str(), uint32_t(u.size()), param);
  return SCDOM_OK;
}

int set_text(HELEMENT e, const char16_t *text, uint32_t length)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  uint32_t type = control_type(e);
  std::string t = text ? utf16_to_utf8(std::u16string_view(text, length)) : std::string();
  // Text controls take the text as their value and keep their child nodes. No change event is
  // sent; that happens only for typed input.
  if (type == CTL_EDIT || type == CTL_TEXTAREA)
  {
    e->value = t;
    e->valueSet = true;
    touch(e->window);
    return SCDOM_OK;
  }
  clear_children(e);
  if (!t.empty())
  {
    auto *n = new SciterElementNode;
    n->kind = NodeKind::Text;
    n->text = t;
    node_insert(e, 0, n);
    // Set directly instead of through join_window, since a text node has no state, resource or
    // behavior to set up.
    n->window = e->window;
  }
  mark_changed(e);
  return SCDOM_OK;
}

int set_html(HELEMENT e, const uint8_t *html, uint32_t length, uint32_t placement)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (placement > SOH_REPLACE || (placement == SOH_REPLACE && !e->parent))
    return SCDOM_INVALID_PARAMETER;
  std::string text(reinterpret_cast<const char *>(html ? html : reinterpret_cast<const uint8_t *>("")), html ? length : 0);
  SciterElementNode *parent = placement == SOH_REPLACE ? e->parent : e;
  // Parsed before anything is removed, with the tag of the element that will hold the nodes as
  // context.
  auto nodes = html_parse_fragment(text, parent->tag);
  size_t position = 0;
  if (placement == SIH_REPLACE_CONTENT)
    clear_children(e);
  else if (placement == SIH_APPEND_AFTER_LAST)
    position = e->children.size();
  else if (placement == SOH_REPLACE)
  {
    // Found before e is removed, since the next sibling then moves into its place: in [a, e, b]
    // the index is 1, and inserting there after the removal gives [a, new, b]. From here on only
    // parent is used, as removal may free e.
    position = size_t(std::find(parent->children.begin(), parent->children.end(), e) - parent->children.begin());
    leave_window(e);
    node_remove(e);
  }
  for (SciterElementNode *n : nodes)
  {
    node_insert(parent, position++, n);
    node_unuse(n); // the parser's use; the parent holds it now
  }
  // A second loop, so that all the new nodes are in place before the first one causes a host
  // callback.
  for (SciterElementNode *n : nodes)
    join_window(parent->window, n);
  return SCDOM_OK;
}

// Overwrites the value without freeing text it held, so a reused one must go through value_clear
// first. A select answers its checked option's value, or an empty string if none is checked.
int get_value(HELEMENT e, SCITER_VALUE *value)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!value)
    return SCDOM_INVALID_PARAMETER;
  *value = SCITER_VALUE{};
  uint32_t type = control_type(e);
  std::string text;
  if (type == CTL_CHECKBOX || type == CTL_RADIO)
  {
    value->t = T_BOOL;
    value->i = (e->state & STATE_CHECKED) ? 1 : 0;
    return SCDOM_OK;
  }
  if (type == CTL_EDIT || type == CTL_TEXTAREA)
    text = edit_text(e);
  else if (type == CTL_SELECT)
  {
    for (SciterElementNode *o : options_of(e))
      if (o->state & STATE_CHECKED)
      {
        text = option_value(o);
        break;
      }
  }
  else
    text = e->textContent();
  std::u16string u = utf8_to_utf16(text);
  value->t = T_STRING;
  // Allocated with new[] to match the delete[] in value_clear; the extra unit holds the closing
  // zero, which slen does not count.
  value->s = new char16_t[u.size() + 1];
  std::copy(u.begin(), u.end(), value->s);
  value->s[u.size()] = 0;
  value->slen = uint32_t(u.size());
  return SCDOM_OK;
}

std::string value_text(const SCITER_VALUE &v)
{
  switch (v.t)
  {
  case T_BOOL: return v.i ? "true" : "false";
  case T_INT: return std::to_string(v.i);
  case T_FLOAT:
  {
    char buf[64];
    // Writes no needless zeros: 2.5 gives "2.5" and 3.0 gives "3".
    snprintf(buf, sizeof buf, "%g", v.f);
    return buf;
  }
  case T_STRING: return v.s ? utf16_to_utf8(std::u16string_view(v.s, v.slen)) : std::string();
  default: return {};
  }
}

int set_value(HELEMENT e, const SCITER_VALUE *value)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!value)
    return SCDOM_INVALID_PARAMETER;
  uint32_t type = control_type(e);
  if (type == CTL_CHECKBOX || type == CTL_RADIO)
  {
    // As text only "true" switches the box on; a number does so when it is not zero.
    bool on = value->t == T_STRING ? value_text(*value) == "true" : value->t == T_FLOAT ? value->f != 0 : value->i != 0;
    e->state = on ? (e->state | STATE_CHECKED) : (e->state & ~STATE_CHECKED);
    touch(e->window);
    return SCDOM_OK;
  }
  std::string text = value_text(*value);
  if (type == CTL_EDIT || type == CTL_TEXTAREA)
  {
    e->value = text;
    e->valueSet = true;
    touch(e->window);
    return SCDOM_OK;
  }
  if (type == CTL_SELECT)
  {
    auto options = options_of(e);
    auto chosen = std::find_if(options.begin(), options.end(), [&](auto *o) { return option_value(o) == text; });
    // A value no option has fails and leaves the selection as it was.
    if (chosen == options.end())
      return SCDOM_OPERATION_FAILED;
    for (SciterElementNode *o : options)
      o->state = o == *chosen ? (o->state | STATE_CHECKED) : (o->state & ~STATE_CHECKED);
    touch(e->window);
    return SCDOM_OK;
  }
  std::u16string u = utf8_to_utf16(text);
  return set_text(e, u.c_str(), uint32_t(u.size()));
}

int get_control_type(HELEMENT e, uint32_t *type)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!type)
    return SCDOM_INVALID_PARAMETER;
  *type = control_type(e);
  return SCDOM_OK;
}

int update_element(HELEMENT e, BOOL)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (e->window)
    layout_window(e->window);
  return SCDOM_OK;
}

int get_location(HELEMENT e, SciterRect *box, uint32_t area)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!box || area != ROOT_RELATIVE_CONTENT_BOX)
    return SCDOM_INVALID_PARAMETER;
  // Layout is brought up to date first, so the box reflects changes made just before the call.
  if (e->window)
    layout_window(e->window);
  *box = SciterRect{e->box[0], e->box[1], e->box[2], e->box[3]};
  return SCDOM_OK;
}

int create_element(const char *tag, const char16_t *text, HELEMENT *element)
{
  if (!tag || !*tag || !element)
    return SCDOM_INVALID_PARAMETER;
  // The new element belongs to no page and starts without a use. Inserting it gives it an owner;
  // one that is never inserted is freed through unuse_element.
  auto *n = new SciterElementNode;
  n->tag = lower(tag);
  if (text && *text)
  {
    auto *t = new SciterElementNode;
    t->kind = NodeKind::Text;
    t->text = utf16_to_utf8(text);
    node_insert(n, 0, t);
  }
  *element = n;
  return SCDOM_OK;
}

int insert_element(HELEMENT e, HELEMENT parent, uint32_t index)
{
  if (!e || !parent)
    return SCDOM_INVALID_HANDLE;
  // Refuses to put an element into itself or one of its own descendants, which would close the
  // tree into a loop.
  for (SciterElementNode *p = parent; p; p = p->parent)
    if (p == e)
      return SCDOM_INVALID_PARAMETER;
  // Held across the move, because removal drops the old parent's use and could free the element.
  node_use(e);
  if (e->parent)
  {
    leave_window(e);
    node_remove(e);
  }
  auto elements = parent->elementChildren();
  size_t position = parent->children.size();
  // index counts elements, children also holds text. In [text, a, text, b] index 1 means b, so the
  // position is 3. Past the end it appends. The count is taken after removal, so a move within one
  // parent counts without e.
  if (index < elements.size())
    position = size_t(std::find(parent->children.begin(), parent->children.end(), elements[index]) - parent->children.begin());
  node_insert(parent, position, e);
  node_unuse(e);
  join_window(parent->window, e);
  return SCDOM_OK;
}

int detach_element(HELEMENT e)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!e->parent)
    return SCDOM_OK;
  // The tree's hold on the element ends here, so a caller who wants to keep it must have taken a
  // use before.
  leave_window(e);
  node_remove(e);
  return SCDOM_OK;
}

int use_element(HELEMENT e)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  node_use(e);
  return SCDOM_OK;
}

int unuse_element(HELEMENT e)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  // Takes the count to one first, so that the release below brings it to zero and frees the node.
  if (e->uses == 0)
  {
    // A created element that never joined a tree.
    node_use(e);
  }
  node_unuse(e);
  return SCDOM_OK;
}

void drop_timer(size_t i)
{
  // The pointer is saved because erase moves the next timer into slot i, and the use is released
  // last because that may free the element.
  SciterElementNode *e = timers[i].element;
  timers.erase(timers.begin() + ptrdiff_t(i));
  node_unuse(e);
}

// Element and id together name a timer. Setting it again restarts it from now with the new
// interval, and 0 milliseconds only cancels it.
int set_timer(HELEMENT e, uint32_t milliseconds, uintptr_t id)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  for (size_t i = 0; i < timers.size(); i++)
    if (timers[i].element == e && timers[i].id == id)
    {
      drop_timer(i);
      break;
    }
  if (milliseconds == 0)
    return SCDOM_OK;
  node_use(e);
  timers.push_back({e, milliseconds, id, clockNow + milliseconds});
  return SCDOM_OK;
}

void value_clear(SCITER_VALUE *value)
{
  if (!value)
    return;
  delete[] value->s;
  *value = SCITER_VALUE{};
}

// Delivers the event and nothing more: hover and press states stay as they are and no control
// changes its value.
int test_mouse(HELEMENT e, uint32_t cmd, uint32_t buttons)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  return send_mouse(e, cmd, buttons) ? 1 : 0;
}

SciterElementNode *ancestor_tagged(SciterElementNode *e, const char *tag)
{
  for (SciterElementNode *p = e; p; p = p->parent)
    if (p->isElement() && p->tag == tag)
      return p;
  return nullptr;
}

// The control's own action after a click with the main button on `e`.
bool click_control(SciterElementNode *e)
{
  bool handled = false;
  SciterElementNode *control = control_of(e);
  if (control && !(control->state & STATE_DISABLED) && control->window)
  {
    touch(control->window);
    uint32_t type = control_type(control);
    if (type == CTL_BUTTON)
      handled |= send_behavior(control, BUTTON_CLICK);
    else if (type == CTL_CHECKBOX)
    {
      // State changes before the event goes out, so handlers read the new value.
      control->state ^= STATE_CHECKED;
      handled |= send_behavior(control, BUTTON_STATE_CHANGED);
    }
    else if (type == CTL_RADIO)
    {
      const std::string *name = control->attr("name");
      // A radio group is all radio buttons on the page with the same name. One without a name
      // affects no other.
      walk(control->window->root,
           [&](SciterElementNode *n)
           {
             if (n != control && control_type(n) == CTL_RADIO && name && n->attr("name") && *n->attr("name") == *name)
               n->state &= ~STATE_CHECKED;
           });
      control->state |= STATE_CHECKED;
      handled |= send_behavior(control, BUTTON_STATE_CHANGED);
    }
    else if (control->tag == "option")
    {
      if (SciterElementNode *select = ancestor_tagged(control, "select"))
      {
        for (SciterElementNode *o : options_of(select))
          o->state = o == control ? (o->state | STATE_CHECKED) : (o->state & ~STATE_CHECKED);
        handled |= send_behavior(select, SELECT_SELECTION_CHANGED);
      }
    }
  }
  return handled;
}

int test_click(HELEMENT e)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  // The handlers of any of these four steps may remove e, so it is held until the last is done.
  node_use(e);
  bool handled = send_mouse(e, MOUSE_DOWN, MAIN_MOUSE_BUTTON);
  handled |= send_mouse(e, MOUSE_UP, MAIN_MOUSE_BUTTON);
  handled |= send_mouse(e, MOUSE_CLICK, MAIN_MOUSE_BUTTON);
  handled |= click_control(e);
  node_unuse(e);
  return handled ? 1 : 0;
}

int test_click_by_id(HWINDOW w, const char *id)
{
  if (!w || !id)
    return SCDOM_INVALID_PARAMETER;
  SciterElementNode *found = nullptr;
  walk(w->root,
       [&](SciterElementNode *n)
       {
         const std::string *v = n->isElement() ? n->attr("id") : nullptr;
         // With duplicate ids the first in document order is taken.
         if (!found && v && *v == id)
           found = n;
       });
  if (!found)
    return -SCDOM_OPERATION_FAILED;
  return test_click(found);
}

int test_type(HELEMENT e, const char16_t *text)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  uint32_t type = control_type(e);
  if ((type != CTL_EDIT && type != CTL_TEXTAREA) || (e->state & (STATE_DISABLED | STATE_READONLY)))
    return -SCDOM_OPERATION_FAILED;
  // Typing appends to what the control shows: "c" typed into a box with "ab" gives "abc".
  e->value = edit_text(e) + utf16_to_utf8(u16_view(text));
  e->valueSet = true;
  e->state |= STATE_FOCUS;
  touch(e->window);
  return send_behavior(e, EDIT_VALUE_CHANGED) ? 1 : 0;
}

// Runs all timers due up to the target in order of their time. With a 16 ms timer set at 0,
// advancing by 40 calls it at 16 and 32, then leaves the clock at 40 and the timer due at 48.
void advance_clock(uint32_t milliseconds)
{
  uint64_t target = clockNow + milliseconds;
  for (;;)
  {
    // timers.size() stands for none found. The strict comparison lets the timer listed first win
    // when two are due at once.
    size_t next = timers.size();
    for (size_t i = 0; i < timers.size(); i++)
      if (timers[i].due <= target && (next == timers.size() || timers[i].due < timers[next].due))
        next = i;
    if (next == timers.size())
      break;
    // A copy, because the handler may change the list and move the entry.
    Timer t = timers[next];
    // The clock steps to each tick, so a handler that sets a 5 ms timer at tick 10 gets one due at
    // 15, which still runs in this call if the target allows.
    clockNow = std::max(clockNow, t.due);
    // Moved on before the handler runs. As the interval is at least 1, each pass makes progress
    // and the loop ends.
    timers[next].due += t.interval;
    SciterElementNode *e = t.element;
    // Without a behavior, a page or a timer subscription no one can hear the timer, so it is
    // removed.
    if (!e->proc || !e->window || !(subscription_of(e) & HANDLE_TIMER))
    {
      drop_timer(next);
      continue;
    }
    node_use(e);
    TIMER_PARAMS p{t.id};
    bool keep = e->proc(e->procTag, e, HANDLE_TIMER, &p) != 0;
    // A zero answer stops the timer. It is searched again by element and id, since its index may
    // have shifted; a timer the handler just set under the same id is dropped as well.
    if (!keep)
      for (size_t i = 0; i < timers.size(); i++)
        if (timers[i].element == e && timers[i].id == t.id)
        {
          drop_timer(i);
          break;
        }
    node_unuse(e);
  }
  clockNow = target;
}

uint64_t clock_now()
{
  return clockNow;
}

int dump_element(HELEMENT e, SciterUtf8Receiver *receiver, void *param)
{
  if (!e)
    return SCDOM_INVALID_HANDLE;
  if (!receiver)
    return SCDOM_INVALID_PARAMETER;
  std::string d = html_dump(e);
  receiver(d.c_str(), uint32_t(d.size()), param);
  return SCDOM_OK;
}

void pump(HWINDOW w)
{
  if (!w || !w->root)
    return;
  // Behaviors first, because their attach handlers may change the page that is then laid out.
  ask_behaviors(w, w->root);
  layout_window(w);
}

BOOL save_html(HWINDOW w, const char *path)
{
  if (!w || !path)
    return 0;
  SnapshotHooks hooks;
  std::string page = "<!DOCTYPE html>\n" + html_serialize(w->root, &hooks) + "\n";
  // Written beside the target and renamed when complete, so a failed write leaves an existing file
  // at path untouched.
  std::string temp = std::string(path) + ".part";
  FILE *f = fopen(temp.c_str(), "wb");
  if (!f)
    return 0;
  bool ok = fwrite(page.data(), 1, page.size(), f) == page.size();
  // fclose stands first, so the file is closed even after a short write; it also reports errors
  // that appear only when buffers are flushed.
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(temp.c_str(), path) != 0)
  {
    remove(temp.c_str());
    return 0;
  }
  return 1;
}

void close_window(HWINDOW w)
{
  if (!w)
    return;
  // Sends the detach notices and drops the page's timers while the window still exists. The handle
  // is dead once this function returns.
  leave_window(w->root);
  node_unuse(w->root);
  for (auto &p : w->pendingLoads)
    node_unuse(p.second);
  delete w;
}

// ---- the window side ----

BOOL set_view_size(HWINDOW w, uint32_t width, uint32_t height)
{
  if (!w)
    return 0;
  // Zero in either direction falls back to the frame's size, see view_width.
  if (width != w->viewWidth || height != w->viewHeight)
    touch(w);
  w->viewWidth = width;
  w->viewHeight = height;
  return 1;
}

BOOL paint(HWINDOW w, uint8_t *pixels, uint32_t width, uint32_t height, uint32_t stride)
{
  // Rejects what cairo cannot take: 32767 is its largest image side, and a row needs at least 4
  // bytes a pixel, so a width of 100 needs a stride of 400 or more.
  if (!w || !pixels || width == 0 || height == 0 || width > 32767 || height > 32767 || stride % 4 ||
      stride < uint32_t(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(width))))
    return 0;
  cairo_surface_t *surface =
      cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, int(width), int(height), int(stride));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
  {
    // cairo returns a surface object even on failure, and it must be released all the same.
    cairo_surface_destroy(surface);
    return 0;
  }
  layout_window(w);
  cairo_t *cr = cairo_create(surface);
  renderer(w).paint(cr, int(width), int(height));
  cairo_destroy(cr);
  // Finishes pending drawing into the caller's pixels before they are handed back.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return 1;
}

SciterElementNode *hit_window(SciterWindowObject *w, int x, int y)
{
  if (!w->root)
    return nullptr;
  layout_window(w);
  SciterElementNode *found = renderer(w).hit(x, y);
  // A point that hits nothing belongs to the root, so a pointer event has a target as long as
  // there is a page.
  return found ? found : w->root;
}

int hit_test(HWINDOW w, int x, int y, HELEMENT *element)
{
  if (!w)
    return SCDOM_INVALID_HWND;
  if (!element)
    return SCDOM_INVALID_PARAMETER;
  *element = hit_window(w, x, y);
  return *element ? SCDOM_OK : SCDOM_OPERATION_FAILED;
}

// Hover and active apply to the element and all its ancestors. Only elements whose bit differs are
// flipped and counted as changed, which avoids a needless layout.
void set_chain_state(SciterElementNode *from, uint32_t bit, bool on)
{
  for (SciterElementNode *p = from; p; p = p->parent)
    if (p->isElement() && bool(p->state & bit) != on)
    {
      p->state ^= bit;
      touch(p->window);
    }
}

// Keeps `slot` (a use held) on `n`.
void hold(SciterElementNode *&slot, SciterElementNode *n)
{
  // The new use is taken before the old one is released; otherwise storing the same node again
  // could free it.
  if (n)
    node_use(n);
  if (slot)
    node_unuse(slot);
  slot = n;
}

// Turns a raw pointer report into page events: hover changes first, then the move, press or
// release, and a click when press and release meet on one element. Both states and events go
// through the same dispatch as the test calls.
int pointer_event(HWINDOW w, uint32_t cmd, int x, int y, uint32_t button, uint32_t buttons)
{
  if (!w)
    return -SCDOM_INVALID_HWND;
  if (cmd != MOUSE_ENTER && cmd != MOUSE_LEAVE && cmd != MOUSE_MOVE && cmd != MOUSE_DOWN && cmd != MOUSE_UP)
    return -SCDOM_INVALID_PARAMETER;
  int point[2] = {x, y};
  bool handled = false;
  SciterElementNode *under = cmd == MOUSE_LEAVE ? nullptr : hit_window(w, x, y);
  if (under != w->hover)
  {
    if (SciterElementNode *old = w->hover)
    {
      node_use(old);
      set_chain_state(old, STATE_HOVER, false);
      // An element that has left the page gets no leave event.
      handled |= old->window == w && send_mouse(old, MOUSE_LEAVE, buttons, point);
      node_unuse(old);
    }
    hold(w->hover, under);
    if (under)
    {
      set_chain_state(under, STATE_HOVER, true);
      handled |= send_mouse(under, MOUSE_ENTER, buttons, point);
    }
  }
  if (!under || cmd == MOUSE_ENTER || cmd == MOUSE_LEAVE)
    return handled ? 1 : 0;
  node_use(under);
  if (cmd == MOUSE_MOVE)
    handled |= send_mouse(under, MOUSE_MOVE, buttons, point);
  else if (cmd == MOUSE_DOWN)
  {
    // Only the main button sets the active state and starts a click. Press and release pass the
    // button that changed, while move, enter and leave pass the buttons held.
    if (button == MAIN_MOUSE_BUTTON)
    {
      set_chain_state(under, STATE_ACTIVE, true);
      hold(w->pressed, under);
    }
    handled |= send_mouse(under, MOUSE_DOWN, button, point);
  }
  else
  {
    SciterElementNode *pressed = w->pressed;
    // Pressing on one element and releasing on another gives a MOUSE_UP there but no click.
    bool clicked = button == MAIN_MOUSE_BUTTON && pressed == under;
    if (button == MAIN_MOUSE_BUTTON && pressed)
    {
      // An extra use, because emptying the slot releases the one it held.
      node_use(pressed);
      set_chain_state(pressed, STATE_ACTIVE, false);
      hold(w->pressed, nullptr);
      node_unuse(pressed);
    }
    handled |= send_mouse(under, MOUSE_UP, button, point);
    // The release handler may have removed the element; a click then no longer makes sense.
    if (clicked && under->window == w)
    {
      handled |= send_mouse(under, MOUSE_CLICK, button, point);
      handled |= click_control(under);
    }
  }
  node_unuse(under);
  return handled ? 1 : 0;
}

// The clock and the timer list are common to all windows, so a call for one window also runs the
// timers of the others.
uint32_t run_timers(HWINDOW w)
{
  if (!w)
    return UINT32_MAX;
  // The element clock follows the real one from the first call on.
  static bool started = false;
  static std::chrono::steady_clock::time_point last;
  auto now = std::chrono::steady_clock::now();
  if (!started)
  {
    started = true;
    last = now;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
  // Advances by whole milliseconds only, so the remainder counts next time: after 2.7 ms the
  // timers move by 2 and 0.7 is kept.
  last += elapsed;
  advance_clock(uint32_t(std::min<int64_t>(elapsed.count(), UINT32_MAX)));
  uint64_t next = UINT64_MAX;
  for (const Timer &t : timers)
    next = std::min(next, t.due);
  if (next == UINT64_MAX)
    return UINT32_MAX;
  // An overdue timer answers 0. The cap one below UINT32_MAX keeps a long wait distinct from the
  // answer for no timer.
  return uint32_t(std::min<uint64_t>(next > clockNow ? next - clockNow : 0, UINT32_MAX - 1));
}

uint64_t change_count(HWINDOW w)
{
  // Counts start at 1, so 0 cannot be mistaken for a window's count.
  return w ? w->changes : 0;
}

// Filled by position, so the order must follow ISciterAPI exactly. Several neighbours share a
// signature, such as use_element and unuse_element, and swapping those would compile without an
// error.
ISciterAPI api = {
    1,
    create_window,
    set_callback,
    load_html,
    data_ready,
    get_min_width,
    get_min_height,
    attach_handler,
    get_root,
    select_elements,
    get_parent,
    get_children_count,
    get_nth_child,
    get_type,
    get_attribute,
    get_state,
    set_state,
    set_attribute,
    set_style,
    get_style,
    set_text,
    set_html,
    get_value,
    set_value,
    get_control_type,
    update_element,
    get_location,
    create_element,
    insert_element,
    detach_element,
    use_element,
    unuse_element,
    set_timer,
    value_clear,
    test_mouse,
    test_click,
    test_click_by_id,
    test_type,
    advance_clock,
    clock_now,
    dump_element,
    pump,
    save_html,
    close_window,
    set_view_size,
    paint,
    pointer_event,
    run_timers,
    change_count,
    hit_test,
};
} // namespace

// Default visibility keeps the entry exported even when the module is built with hidden symbols.
// Every call answers the same static table, which the caller must not free.
extern "C" __attribute__((visibility("default"))) ISciterAPI *SciterAPI()
{
  return &api;
}
