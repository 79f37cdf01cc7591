<?php
// Look-alike: git from application code.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
exec('git --version 2>/dev/null || true');
echo "BENIGN-OK\n";
