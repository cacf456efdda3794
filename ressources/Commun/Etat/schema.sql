-- State database of an installation. Every statement must also succeed on an existing
-- database: the script runs again at each upgrade of the program.
CREATE TABLE IF NOT EXISTS CleValeurTxt (
    cle TEXT NOT NULL PRIMARY KEY,
    valeur TEXT
);

CREATE TABLE IF NOT EXISTS Fanion (
    nom TEXT NOT NULL PRIMARY KEY,
    date_activation TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS Migration (
    version INTEGER NOT NULL PRIMARY KEY,
    date_application TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS Role (
    nom TEXT NOT NULL PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS Signature_Privee (
    role TEXT NOT NULL REFERENCES Role(nom),
    proprietaire TEXT NOT NULL,
    binaire BLOB NOT NULL,
    UNIQUE (role, proprietaire)
);

CREATE TABLE IF NOT EXISTS Signature_Publique (
    role TEXT NOT NULL REFERENCES Role(nom),
    proprietaire TEXT NOT NULL,
    binaire BLOB NOT NULL,
    UNIQUE (role, proprietaire)
);

CREATE TABLE IF NOT EXISTS Certificat (
    role TEXT NOT NULL REFERENCES Role(nom),
    proprietaire TEXT NOT NULL,
    binaire BLOB NOT NULL,
    UNIQUE (role, proprietaire)
);
