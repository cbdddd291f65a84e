/*
 * Writes a file with the given content into a test folder and returns its path.
 */
#include "SmtpTestSupport.h"

std::string MakeFile(const TempDir& Folder, const std::string& Name, const std::string& Content)
{
    std::string path = Folder.File(Name);
    TempDir::Write(path, Content);
    return path;
}
