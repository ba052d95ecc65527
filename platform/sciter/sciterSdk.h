// The engine's handler classes that native page code derives from: an event handler
// receives the events of the elements it is attached to through one element
// procedure, and a behavior factory makes handlers for the elements whose style names
// its behavior. Header only, as the engine's SDK ships them.
#pragma once

#include "platform/sciter/sciterApi.h"

#include <string.h>

namespace sciter
{
namespace om
{
// A reference-counted object that answers which interface it offers. The creator
// holds the first reference, so an object attached to elements and detached again
// is never freed by the engine's attach/detach pairs alone: global handlers stay.
template <class T> class asset
{
public:
  virtual ~asset() = default;
  virtual long asset_add_ref() { return ++refCount; }
  virtual long asset_release()
  {
    long left = --refCount;
    if (left == 0)
      delete this;
    return left;
  }
  // Answers itself for the name of its interface ("event_handler" for handlers).
  virtual bool asset_get_interface(const char *name, void **out)
  {
    if (!name || strcmp(name, T::interface_name()) != 0)
      return false;
    if (out)
    {
      asset_add_ref();
      *out = static_cast<T *>(this);
    }
    return true;
  }

private:
  long refCount = 1;
};
} // namespace om

// One element's events. The slots answer whether the event was handled; the defaults
// handle nothing. The engine calls element_proc with the handler as its tag.
class event_handler : public om::asset<event_handler>
{
public:
  static const char *interface_name() { return "event_handler"; }

  // The element lost the handler (the element left its page, or the page went).
  virtual void detached(HELEMENT) {}
  // The handler was attached to the element.
  virtual void attached(HELEMENT) {}
  // The event groups the handler wants; the default leaves the engine's choice.
  virtual bool subscription(HELEMENT, uint32_t &) { return false; }
  virtual bool handle_mouse(HELEMENT, MOUSE_PARAMS &) { return false; }
  virtual bool handle_timer(HELEMENT, TIMER_PARAMS &) { return false; }
  virtual bool handle_event(HELEMENT, BEHAVIOR_EVENT_PARAMS &) { return false; }

  // The element procedure the engine calls with this handler as the tag.
  static BOOL element_proc(void *tag, HELEMENT he, uint32_t group, void *prms)
  {
    auto *self = static_cast<event_handler *>(tag);
    if (!self || !prms)
      return 0;
    switch (group)
    {
    case SUBSCRIPTIONS_REQUEST: return self->subscription(he, *static_cast<uint32_t *>(prms)) ? 1 : 0;
    case HANDLE_INITIALIZATION:
    {
      auto *p = static_cast<INITIALIZATION_PARAMS *>(prms);
      if (p->cmd == BEHAVIOR_ATTACH)
      {
        self->asset_add_ref();
        self->attached(he);
      }
      else if (p->cmd == BEHAVIOR_DETACH)
      {
        self->detached(he);
        self->asset_release();
      }
      return 1;
    }
    case HANDLE_MOUSE: return self->handle_mouse(he, *static_cast<MOUSE_PARAMS *>(prms)) ? 1 : 0;
    case HANDLE_TIMER: return self->handle_timer(he, *static_cast<TIMER_PARAMS *>(prms)) ? 1 : 0;
    case HANDLE_BEHAVIOR_EVENT: return self->handle_event(he, *static_cast<BEHAVIOR_EVENT_PARAMS *>(prms)) ? 1 : 0;
    default: return 0;
    }
  }
};

// A named maker of handlers. Every factory links itself at the head of one
// process-wide list when it is constructed (usually by static initialisation); the
// host answers the engine's attach-behavior requests from that list.
class behavior_factory
{
public:
  explicit behavior_factory(const char *name) : name(name), next(list()) { list() = this; }
  virtual ~behavior_factory()
  {
    for (behavior_factory **p = &list(); *p; p = &(*p)->next)
      if (*p == this)
      {
        *p = next;
        break;
      }
  }
  behavior_factory(const behavior_factory &) = delete;
  behavior_factory &operator=(const behavior_factory &) = delete;

  // The handler for the element, or null to refuse it.
  virtual event_handler *create(HELEMENT he) = 0;

  // The most recently registered factory; follow `next` for the others.
  static behavior_factory *first() { return list(); }

  const char *const name;
  behavior_factory *next;

private:
  static behavior_factory *&list()
  {
    static behavior_factory *head = nullptr;
    return head;
  }
};
} // namespace sciter
