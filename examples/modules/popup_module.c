/* A module that opens a managed popup when the overlay asks it to. Messages from the overlay:
 *   "open <url> <title>"   opens the popup (or opens the closed one again) on <url>, titled with the
 *                          rest of the line (UTF-8), at a place and size the host chooses
 *   "close"                closes it
 * It tells the overlay what happened as JSON lines: {"popup":<id>} after opening (0: refused),
 * {"closed":<id>} when the player closed it, {"navigated":<id>,"status":<n>} after each navigation of
 * its content and {"destroyed":<id>} when its views went for good. */
#include <stdio.h>
#include <string.h>

#include "vyo_module.h"

static const VyomServices* g_services;
static uint32_t g_popup;

VYOM_EXPORT uint32_t VYOM_GetAbiVersion(void) { return VYOM_ABI_VERSION; }

VYOM_EXPORT int32_t VYOM_Initialize(const VyomServices* services, const VyomInitArgs* args) {
  (void)args;
  g_services = services;
  return 1;
}

static void Tell(const char* key, uint32_t id) {
  char text[64];
  snprintf(text, sizeof text, "{\"%s\":%u}", key, (unsigned)id);
  g_services->send_to_overlay(g_services->context, text);
}

VYOM_EXPORT void VYOM_OnHostMessage(const char* text, uint32_t length) {
  vyom_char16 url[1024];
  const char* title = "";
  uint32_t i = 0;
  if (length >= 5 && strncmp(text, "close", 5) == 0) {
    if (g_popup != 0) g_services->close_popup(g_services->context, g_popup);
    return;
  }
  if (length < 6 || strncmp(text, "open ", 5) != 0) return;
  text += 5;
  length -= 5;
  while (i < length && i < 1023 && text[i] != ' ') {
    url[i] = (vyom_char16)(unsigned char)text[i]; /* URLs are ASCII */
    ++i;
  }
  url[i] = 0;
  if (i < length && text[i] == ' ') title = text + i + 1;
  g_popup = g_services->open_popup(g_services->context, g_popup, url, title, -1, -1, 480, 320);
  Tell("popup", g_popup);
}

VYOM_EXPORT void VYOM_OnPageMessage(uint32_t view, const char* text, uint32_t length) {
  (void)view;
  (void)text;
  (void)length;
}

VYOM_EXPORT void VYOM_OnViewEvent(uint32_t view, uint32_t event, uint32_t argument) {
  char text[80];
  if (view != g_popup || g_popup == 0) return;
  if (event == VYOM_EVENT_POPUP_CLOSED) Tell("closed", view);
  if (event == VYOM_EVENT_NAVIGATION_DONE) {
    snprintf(text, sizeof text, "{\"navigated\":%u,\"status\":%u}", (unsigned)view, (unsigned)argument);
    g_services->send_to_overlay(g_services->context, text);
  }
  if (event == VYOM_EVENT_VIEW_DESTROYED) {
    Tell("destroyed", view);
    g_popup = 0;
  }
}

VYOM_EXPORT void VYOM_Shutdown(void) { g_popup = 0; }
