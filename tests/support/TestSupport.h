#pragma once
// Helpers every test program shares.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// Spins the event loop until Condition holds or TimeoutMs have passed; answers
// whether it held.
bool WaitUntil(const std::function<bool()> &Condition, int TimeoutMs = 5000);
// Spins the event loop for Ms milliseconds.
void SpinFor(int Ms);

// A test in a sandbox: its own temporary folder with a program folder, a user
// data root (LOCALAPPDATA) and a home, all set in the environment for the
// length of the test and removed after it.
class SandboxTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    QString Root() const;           // the sandbox itself
    QString ProgramDir() const;     // ZANT_PROGRAM_DIR
    QString LocalAppData() const;   // LOCALAPPDATA
    QString Home() const;           // HOME
    // Writes Content to a file below the sandbox (folders created); its path.
    QString WriteFile(const QString &RelativePath, const QByteArray &Content) const;

private:
    std::unique_ptr<QTemporaryDir> FDir;
};

// The whole content of a file; empty when it cannot be read.
QByteArray FileBytes(const QString &Path);

// The folder of the test data shipped with the sources.
QString SourceDir();
// The program folder the build produced (zantKova, libLanemap.so, Plugin/, ...).
QString BuiltProgramDir();
