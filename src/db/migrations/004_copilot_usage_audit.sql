-- The copilot's prompt-cache token counts, one row per conversation that has
-- any. A table of its own rather than new columns: every script runs at every
-- start, and SQLite cannot add a column only when it is missing.
CREATE TABLE IF NOT EXISTS conversation_cache_tokens (
    conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE,
    cache_read_tokens INTEGER DEFAULT 0,
    cache_write_tokens INTEGER DEFAULT 0
);

-- Every tool call the copilot made, with the user's decision on it.
CREATE TABLE IF NOT EXISTS copilot_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    tool_use_id TEXT,
    tool TEXT NOT NULL,
    session_id TEXT,
    input TEXT,
    decision TEXT NOT NULL,
    result_summary TEXT,
    is_error INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS copilot_audit_conversation ON copilot_audit (conversation_id);
