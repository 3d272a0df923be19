/*
 * Probes OpenGL once with a throwaway context, compares the renderer's name with a list of known
 * software rasterizers, and passes the decision on through an environment variable, so nothing
 * here is kept between calls.
 */
#include "SceneBackend.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QtGlobal>

namespace SceneBackend {

bool IsSoftwareRenderer(const QString &Renderer)
{
    // Mesa's llvmpipe and softpipe, Google's SwiftShader, Windows' own.
    static const char *const Software[] = {"llvmpipe", "softpipe", "swrast", "swiftshader", "software rasterizer",
                                           "gdi generic", "microsoft basic render driver"};
    const QString name = Renderer.trimmed().toLower();
    // An empty name counts as unknown, not as software: a context that came up but gave no
    // GL_RENDERER text keeps OpenGL.
    if (name.isEmpty())
        return false;
    for (const char *word : Software)
        if (name.contains(QLatin1String(word)))
            return true;
    return false;
}

bool ChooseForThisMachine()
{
    // A variable that is set but empty also counts as a choice.
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return false;
    QString renderer;
    bool haveContext = false;
    {
        // The inner block ends the probe's context and surface before the backend is decided.
        QOpenGLContext context;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (context.create() && surface.isValid() && context.makeCurrent(&surface)) {
            haveContext = true;
            if (const auto *text = context.functions()->glGetString(GL_RENDERER))
                renderer = QString::fromLatin1(reinterpret_cast<const char *>(text));
            context.doneCurrent();
        }
    }
    if (haveContext && !IsSoftwareRenderer(renderer))
        return false;
    // Read when the browser and the first scene graph start, both later.
    qputenv("QT_QUICK_BACKEND", "software");
    return true;
}

} // namespace SceneBackend
