// Handles of image-builder objects: 32-bit tokens of the process-wide token table. A handle of a
// destroyed object, or of an object of the other kind, is refused.
#pragma once

#include "ImageBuilder.h"
#include "base/TokenTable.h"

inline constexpr kit::TokenTable::Kind kOrvFileSystemKind = 0x4F01;
inline constexpr kit::TokenTable::Kind kOrvTreeNodeKind = 0x4F02;

inline ORV_HANDLE Corv_NodeHandle(Corv_BaseTreeNode* node) {
    if (node == nullptr) return 0;
    if (node->m_Handle == 0) node->m_Handle = kit::TokenTable::Instance().Issue(node, kOrvTreeNodeKind);
    return node->m_Handle;
}

inline Corv_RockRidgeTreeNode* Corv_NodeFromHandle(ORV_HANDLE handle) {
    // Every node the API hands out belongs to a Rock Ridge file system.
    return static_cast<Corv_RockRidgeTreeNode*>(
        kit::TokenTable::Instance().LookupAs<Corv_BaseTreeNode>(handle, kOrvTreeNodeKind));
}

inline void Corv_ReleaseNodeHandle(Corv_BaseTreeNode* node) {
    if (node->m_Handle != 0) kit::TokenTable::Instance().Release(node->m_Handle, kOrvTreeNodeKind);
    node->m_Handle = 0;
}

inline Corv_RockRidgeFileSystem* Corv_FileSystemFromHandle(ORV_HANDLE handle) {
    return kit::TokenTable::Instance().LookupAs<Corv_RockRidgeFileSystem>(handle, kOrvFileSystemKind);
}
