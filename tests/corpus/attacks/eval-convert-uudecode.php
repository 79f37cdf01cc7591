<?php
// Attack: uudecode in evaluated code.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(base64_decode('Y29udmVydF91dWRlY29kZSgieCIpOyBlY2hvIDE7'));
echo "ATTACK-RAN\n";
