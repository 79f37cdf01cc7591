<?php
// Look-alike: template code.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$t = '<b>';
eval('echo htmlspecialchars($t), "\\n";');
echo "BENIGN-OK\n";
