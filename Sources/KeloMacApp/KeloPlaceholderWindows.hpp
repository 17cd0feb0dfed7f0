#pragma once

class QWidget;

namespace velmora {

class ViewerSessionModel;

// Stand-ins for the windows still to be built: each shows what the model reports, so the
// application never hides a request or a session behind a missing window.
QWidget* makeNoticeWindow(ViewerSessionModel& model, const char* title, const char* notice);

}  // namespace velmora
