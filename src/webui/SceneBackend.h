#pragma once
// How the window's picture is put together: Qt's software scene graph where
// OpenGL itself is only a software rasterizer (llvmpipe and its kin: a
// machine or virtual machine without a graphics driver). There, composing
// each frame of the browser view through OpenGL costs tens of milliseconds
// of CPU spread over every core, about ten times what the software scene
// graph takes for the same frame, and the page's changes (a progress row, the
// speed figure) come several times a second. With a graphics driver, or when
// the user chose a backend (QT_QUICK_BACKEND, QSG_RHI_BACKEND), nothing
// changes.
//
// Threads. UI thread, after the application object exists and before the
// first browser profile or view is made.
//
// Fails quietly: when no OpenGL context can be made the software scene graph
// is chosen (nothing else would draw); a renderer name it does not know keeps
// OpenGL.
#include <QString>

namespace SceneBackend {

// Whether an OpenGL renderer name (GL_RENDERER) is a software rasterizer.
bool IsSoftwareRenderer(const QString &Renderer);

// Chooses the backend as above; true when the software scene graph was chosen.
bool ChooseForThisMachine();

} // namespace SceneBackend
