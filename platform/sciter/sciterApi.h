// The HTML engine's function table, as the launcher's window, event handler, DOM
// module and behaviors call it. The engine is a module loaded at run time that
// exports one entry, "SciterAPI", answering this table; this machine has no such
// engine, so ours is a small one (layout and painting into a caller's buffer, no
// display connection, no page scripting, main thread only) that a real engine module
// can replace file for file.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C"
{

  typedef struct SciterElementNode *HELEMENT; // an element of a page
  typedef struct SciterWindowObject *HWINDOW; // a window (headless here)
  typedef int BOOL;

  // Results of the element operations.
  enum SCDOM_RESULT
  {
    SCDOM_OK = 0,
    SCDOM_INVALID_HWND = 1,
    SCDOM_INVALID_HANDLE = 2,
    SCDOM_PASSIVE_HANDLE = 3,
    SCDOM_INVALID_PARAMETER = 4,
    SCDOM_OPERATION_FAILED = 5,
  };

  struct SciterRect
  {
    int left, top, right, bottom;
  };

  // Typed element values. A string value owns its text until SciterValueClear.
  enum SciterValueType
  {
    T_UNDEFINED = 0,
    T_NULL = 1,
    T_BOOL = 2,
    T_INT = 3,
    T_FLOAT = 4,
    T_STRING = 5,
  };
  struct SCITER_VALUE
  {
    uint32_t t = T_UNDEFINED;
    int64_t i = 0; // bool (0/1) and integer
    double f = 0;
    char16_t *s = nullptr; // string, zero-terminated, owned
    uint32_t slen = 0;
  };

  // Form control types, as SciterControlGetType answers them.
  enum SciterControlType
  {
    CTL_NO = 0,
    CTL_EDIT = 2,
    CTL_BUTTON = 5,
    CTL_CHECKBOX = 6,
    CTL_RADIO = 7,
    CTL_SELECT = 8,
    CTL_TEXTAREA = 9,
  };

  // Texts come back through receivers, valid only during the call.
  typedef void SciterTextReceiver(const char16_t *text, uint32_t length, void *param);
  typedef void SciterUtf8Receiver(const char *text, uint32_t length, void *param);
  // Answers nonzero to stop the enumeration.
  typedef BOOL SciterElementCallback(HELEMENT element, void *param);

  // Event groups (subscriptions) and the event procedure's calls.
  enum SciterEventGroup : uint32_t
  {
    HANDLE_INITIALIZATION = 0x0000,
    HANDLE_MOUSE = 0x0001,
    HANDLE_FOCUS = 0x0004,
    HANDLE_TIMER = 0x0010,
    HANDLE_BEHAVIOR_EVENT = 0x0100,
    SUBSCRIPTIONS_REQUEST = 0xFFFFFFFF, // prms: uint32_t* to fill with the groups
  };
  typedef BOOL ElementEventProc(void *tag, HELEMENT element, uint32_t group, void *prms);

  enum SciterEventFlags : uint32_t
  {
    SINKING = 0x08000, // the event on its way down, before the target's own handlers
    HANDLED = 0x10000, // some handler answered true already
  };

  enum SciterMouseEvent : uint32_t
  {
    MOUSE_ENTER = 0,
    MOUSE_LEAVE = 1,
    MOUSE_MOVE = 2,
    MOUSE_UP = 3,
    MOUSE_DOWN = 4,
    MOUSE_CLICK = 0xFF,
  };
  enum SciterMouseButton : uint32_t
  {
    MAIN_MOUSE_BUTTON = 1,
    PROP_MOUSE_BUTTON = 2,
  };
  struct MOUSE_PARAMS
  {
    uint32_t cmd;
    HELEMENT target;
    int x, y; // root-relative
    uint32_t button_state;
  };

  enum SciterBehaviorEvent : uint32_t
  {
    BUTTON_CLICK = 0,
    BUTTON_STATE_CHANGED = 2,
    EDIT_VALUE_CHANGED = 4,
    SELECT_SELECTION_CHANGED = 5,
  };
  struct BEHAVIOR_EVENT_PARAMS
  {
    uint32_t cmd;
    HELEMENT heTarget; // the element the event is about
    HELEMENT he;       // the element whose handler is called
  };

  struct TIMER_PARAMS
  {
    uintptr_t timerId;
  };

  enum SciterInitialization : uint32_t
  {
    BEHAVIOR_DETACH = 0,
    BEHAVIOR_ATTACH = 1,
  };
  struct INITIALIZATION_PARAMS
  {
    uint32_t cmd;
  };

  // Host callback notifications.
  enum SciterNotification : uint32_t
  {
    SC_LOAD_DATA = 1,
    SC_ATTACH_BEHAVIOR = 4,
  };
  enum SciterLoadResult : uint32_t
  {
    LOAD_OK = 0,      // data supplied (now or later through SciterDataReady)
    LOAD_DISCARD = 1, // the resource is not loaded
  };
  struct SCITER_CALLBACK_NOTIFICATION
  {
    uint32_t code;
    HWINDOW hwnd;
  };
  struct SCN_LOAD_DATA : SCITER_CALLBACK_NOTIFICATION
  {
    const char16_t *uri;
    HELEMENT principal; // the img or link that asks
  };
  struct SCN_ATTACH_BEHAVIOR : SCITER_CALLBACK_NOTIFICATION
  {
    HELEMENT element;
    const char *behaviorName;
    ElementEventProc *elementProc; // filled by the host
    void *elementTag;              // filled by the host
  };
  typedef uint32_t SciterHostCallback(SCITER_CALLBACK_NOTIFICATION *notification, void *param);

  // Placements of SciterSetElementHtml.
  enum SciterHtmlPlacement : uint32_t
  {
    SIH_REPLACE_CONTENT = 0,
    SIH_INSERT_AT_START = 1,
    SIH_APPEND_AFTER_LAST = 2,
    SOH_REPLACE = 3,
  };

  // Areas of SciterGetElementLocation.
  enum SciterArea : uint32_t
  {
    ROOT_RELATIVE_CONTENT_BOX = 0x1,
  };

  // Window creation flags the launcher uses (a titled window).
  enum SciterWindowFlags : uint32_t
  {
    SW_TITLEBAR = 0x2,
  };

  struct ISciterAPI
  {
    uint32_t version;

    HWINDOW (*SciterCreateWindow)(uint32_t flags, const SciterRect *frame, void *delegate, void *delegateParam, HWINDOW parent);
    void (*SciterSetCallback)(HWINDOW hwnd, SciterHostCallback *callback, void *param);
    BOOL (*SciterLoadHtml)(HWINDOW hwnd, const uint8_t *html, uint32_t length, const char16_t *baseUrl);
    BOOL (*SciterDataReady)(HWINDOW hwnd, const char16_t *uri, const uint8_t *data, uint32_t length);
    uint32_t (*SciterGetMinWidth)(HWINDOW hwnd);
    uint32_t (*SciterGetMinHeight)(HWINDOW hwnd, uint32_t width);
    BOOL (*SciterWindowAttachEventHandler)(HWINDOW hwnd, ElementEventProc *proc, void *tag, uint32_t subscription);

    int (*SciterGetRootElement)(HWINDOW hwnd, HELEMENT *root);
    int (*SciterSelectElements)(HELEMENT root, const char *selector, SciterElementCallback *callback, void *param);
    int (*SciterGetParentElement)(HELEMENT element, HELEMENT *parent);
    int (*SciterGetChildrenCount)(HELEMENT element, uint32_t *count);
    int (*SciterGetNthChild)(HELEMENT element, uint32_t index, HELEMENT *child);
    int (*SciterGetElementType)(HELEMENT element, SciterUtf8Receiver *receiver, void *param);
    int (*SciterGetAttributeByNameCB)(HELEMENT element, const char *name, SciterTextReceiver *receiver, void *param);
    int (*SciterGetElementState)(HELEMENT element, uint32_t *state);
    int (*SciterSetElementState)(HELEMENT element, uint32_t set, uint32_t clear, BOOL update);
    int (*SciterSetAttributeByName)(HELEMENT element, const char *name, const char16_t *value);
    int (*SciterSetStyleAttribute)(HELEMENT element, const char *name, const char16_t *value);
    int (*SciterGetStyleAttribute)(HELEMENT element, const char *name, SciterTextReceiver *receiver, void *param);
    int (*SciterSetElementText)(HELEMENT element, const char16_t *text, uint32_t length);
    int (*SciterSetElementHtml)(HELEMENT element, const uint8_t *html, uint32_t length, uint32_t placement);
    int (*SciterGetValue)(HELEMENT element, SCITER_VALUE *value);
    int (*SciterSetValue)(HELEMENT element, const SCITER_VALUE *value);
    int (*SciterControlGetType)(HELEMENT element, uint32_t *type);
    int (*SciterUpdateElement)(HELEMENT element, BOOL forceRender);
    int (*SciterGetElementLocation)(HELEMENT element, SciterRect *box, uint32_t area);
    int (*SciterCreateElement)(const char *tag, const char16_t *text, HELEMENT *element);
    int (*SciterInsertElement)(HELEMENT element, HELEMENT parent, uint32_t index);
    int (*SciterDetachElement)(HELEMENT element);
    int (*Sciter_UseElement)(HELEMENT element);
    int (*Sciter_UnuseElement)(HELEMENT element);
    int (*SciterSetTimer)(HELEMENT element, uint32_t milliseconds, uintptr_t timerId);
    void (*SciterValueClear)(SCITER_VALUE *value);

    // Test-only calls: they stand in for the user and the clock. The event calls
    // answer 1 when a handler handled the event, 0 when none did, and a negative
    // number when there is no such element or it takes no such input.
    int (*TestMouse)(HELEMENT element, uint32_t cmd, uint32_t buttons);
    // Down, up and click with the main button, then the control's own event.
    int (*TestClick)(HELEMENT element);
    int (*TestClickById)(HWINDOW hwnd, const char *id);
    int (*TestType)(HELEMENT element, const char16_t *text);
    void (*TestAdvanceClock)(uint32_t milliseconds);
    uint64_t (*TestClockNow)();
    int (*TestDumpElement)(HELEMENT element, SciterUtf8Receiver *receiver, void *param);
    void (*TestPump)(HWINDOW hwnd);
    BOOL (*TestSaveHtml)(HWINDOW hwnd, const char *path);
    // Frees the window and its page (a real window goes with its process).
    void (*TestCloseWindow)(HWINDOW hwnd);

    // Window-side calls: the window pushes its content size, paints into a buffer it owns and hands
    // pointer input over; the engine holds no display connection.
    BOOL (*SciterSetViewSize)(HWINDOW hwnd, uint32_t width, uint32_t height);
    // The page laid out at the view size, painted into 32-bit pixels in cairo's ARGB32 layout
    // (premultiplied, native-endian), `stride` bytes a row.
    BOOL (*SciterPaint)(HWINDOW hwnd, uint8_t *pixels, uint32_t width, uint32_t height, uint32_t stride);
    // A pointer event at a view point: cmd is MOUSE_ENTER, MOUSE_LEAVE, MOUSE_MOVE, MOUSE_DOWN or
    // MOUSE_UP; button the one that changed (MAIN_MOUSE_BUTTON, PROP_MOUSE_BUTTON, 4 for the middle,
    // 8.. for others), buttons the state after. Answers 1 handled, 0 not, negative on a bad call.
    int (*SciterPointerEvent)(HWINDOW hwnd, uint32_t cmd, int x, int y, uint32_t button, uint32_t buttons);
    // Runs element timers due on the real clock; answers milliseconds to the next (UINT32_MAX: none).
    uint32_t (*SciterRunTimers)(HWINDOW hwnd);
    // Rises whenever what is drawn may have changed (DOM, style, state, value, load).
    uint64_t (*SciterChangeCount)(HWINDOW hwnd);
    // The deepest element at a view point (hit test of the drawn layout).
    int (*SciterHitTest)(HWINDOW hwnd, int x, int y, HELEMENT *element);
  };

  // The module's one export.
  typedef ISciterAPI *SciterAPI_ptr();
  ISciterAPI *SciterAPI();
}

// The module's file name, as the launcher looks it up beside its executable.
inline constexpr const char *SCITER_DLL_NAME = "sciter-osx-64.dylib";
