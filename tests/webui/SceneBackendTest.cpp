// Which OpenGL renderers count as drawing in software: those make the window
// take the software scene graph; a real graphics driver keeps OpenGL.
#include "SceneBackend.h"

#include <gtest/gtest.h>

TEST(SceneBackendTest, SoftwareRenderersAreToldFromGraphicsDrivers)
{
    const struct {
        const char *renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Google SwiftShader", true},
        {"Mesa OffScreen swrast", true},
        {"GDI Generic", true},
        {"Microsoft Basic Render Driver", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false},   // LLVM in the name is not llvmpipe
        {"NVIDIA GeForce GTX 1050/PCIe/SSE2", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SceneBackend::IsSoftwareRenderer(QString::fromUtf8(c.renderer)), c.software) << c.renderer;
}
